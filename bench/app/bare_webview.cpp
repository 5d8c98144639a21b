// The reference of the start-up bench: one QWebEngineView with a page of
// text in a window named "Bare", nothing else.
#include <QApplication>
#include <QWebEngineView>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWebEngineView view;
  view.setWindowTitle(QStringLiteral("Bare"));
  view.resize(920, 640);
  view.setHtml(QStringLiteral("<!doctype html><title>Bare</title><p id=s>online</p>"));
  view.show();
  return app.exec();
}

// The shared page layer of every page.
export { isDesktopApp, invokeNative, nativeApi, onHostEvent, listen } from './native.js';
export { simulateNative, emitHostEvent } from './sim.js';
export { TRANSLATIONS, LANGUAGE_NAMES, translate, applyI18n, setLanguage, currentLanguage, languageChoice, pickLanguage } from './i18n.js';
export { formatId, parseId, parseTarget, displayTarget } from './ids.js';
export { errText, noticeText, notSavedText, saveWhy, toast, query, createEl } from './dom.js';
export { closeWindow, setTitle, setWindowSize, setFocus, toggleFullscreen, notificationPermission, notify, httpFetch } from './window.js';
export { SERVER_HOST, SERVER2_HOST, defaultSignalUrl, apiBases } from './servers.js';

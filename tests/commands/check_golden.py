#!/usr/bin/env python3
"""Reads the golden record texts with Python's json and checks that each is
compact (as json.dumps writes it with no blanks) and that its keys, nested
records included, stand in the order the pages rely on."""
import json
import sys

PERM = ["input", "clipboard", "files", "files_from_host", "audio", "restart", "diag", "recording"]
INVITE = ["created_at", "session_limit_secs", "input", "clipboard", "note"]
ORDER = {
    "SessionInfo": ["session", "from_id", "from_name", "from_alias", "alias_changed_recently", "message",
                    "via_invite", "active", "perm", "access"],
    "Perm": PERM,
    "ConfigView": ["device_id", "name", "has_password", "signal_url", "signal_url_in_use", "force_relay", "scam_warning_seen", "mock",
                   "autostart", "autostart_available", "allow_own_devices", "allow_own_device_files"],
    "OsPermissions": ["screen_recording", "accessibility"],
    "ActiveSessions": ["host", "viewers"],
    "ViewerIdentity": ["id", "key", "name", "signal_url", "force_relay", "stun_url"],
    "AboutInfo": ["version", "built", "target", "os", "signed_by"],
    "ReleaseNotes": ["version", "notes"],
    "DemoOffer": ["offer", "autoget"],
    "OfferItem": ["i", "path", "size", "dir"],
    "DtlsSig": ["v", "fp", "sig"],
}
# Records with variants: the tag key first, then the variant's fields.
TAGGED = {
    "SignalStatus": ("state", {"connecting": [], "online": ["id", "alias"], "offline": ["retry_in_secs"]}),
    "HostVerifyResult": ("result", {"ok": ["first"], "legacy": [], "key_changed": ["key"], "bad_signature": []}),
    "UpdateStatus": ("state", {"unknown": [], "checking": [], "up_to_date": ["at"], "updating": ["version"],
                               "check_failed": []}),
    "UpdateState": ("phase", {"countdown": ["version", "s"], "downloading": ["version", "progress"],
                              "installing": ["version"], "failed": ["version"]}),
}
NESTED = {"perm": PERM, "via_invite": INVITE}


def pairs(items):
    return items  # keep the members as a list, in document order


def keys_of(members):
    return [k for k, _ in members]


def check_object(members, expected, where):
    if keys_of(members) != expected:
        raise AssertionError(f"{where}: keys {keys_of(members)}, expected {expected}")
    for key, value in members:
        if key in NESTED and isinstance(value, list):
            check_object(value, NESTED[key], f"{where}.{key}")


def expected_keys(record, members):
    if record in TAGGED:
        tag, variants = TAGGED[record]
        if not members or members[0][0] != tag:
            raise AssertionError(f"{record}: the tag {tag!r} is not the first key")
        return [tag] + variants[members[0][1]]
    return ORDER[record]


def main(path):
    failures = 0
    count = 0
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            name, text = line.split("\t", 1)
            record = name.split(".")[0]
            count += 1
            try:
                value = json.loads(text)
                compact = json.dumps(value, separators=(",", ":"), ensure_ascii=False)
                if compact != text:
                    raise AssertionError(f"not compact: {text} (json writes {compact})")
                members = json.loads(text, object_pairs_hook=pairs)
                if record == "OfferItems":
                    for i, item in enumerate(members):
                        check_object(item, ORDER["OfferItem"], f"{name}[{i}]")
                else:
                    check_object(members, expected_keys(record, members), name)
            except (AssertionError, ValueError, KeyError) as e:
                failures += 1
                print(f"FAIL {name}: {e}")
    print(f"{count - failures} passed, {failures} failed")
    return 1 if failures or count == 0 else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))

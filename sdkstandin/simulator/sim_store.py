"""The simulated server's store: its state in one SQLite file, one transaction per change.

The server works on its state in memory, the tree of maps and lists that the `state` control
answers. The store keeps the same tree cut into entries, one row each, so that a change writes
the few rows it touched and costs the same on a server of ten resources as on one of a hundred
thousand (the former store rewrote the whole tree as one JSON file after every change).

    entry(part, key, value)     value: the entry's JSON text, ASCII only (lone surrogates survive)

    shape of the part   key                      the entry in the state tree
    VALUE               ""                       state[part]           (a counter, a name, a list)
    MAP                 the member's key         state[part][key]      (a user, a file ...)
    NUMBERED            the member's key         state[part][key]      (keys are numbers: resources)
    MAP2                JSON [outer, inner]      state[part][outer][inner]   (custom values)
    LIST                the position             state[part][position] (appended only)
    VOLATILE            -                        not kept (channels end with their sessions)

A change marks what it touched (`touch`); `commit` writes those entries in one transaction
before the server answers. Durability point: COMMIT returns once SQLite has handed the
transaction's pages to the kernel (write() on the write-ahead log), so an answered change
survives the simulator being killed, kill -9 included: the bytes are the kernel's, not the
process's. Nothing is synced to the disk (synchronous OFF): a sync at every checkpoint tripled
the cost of a change on a loaded machine, and what it buys, a store that survives a crash of the
machine itself, is no use to tests, which kill processes, never machines (a test's store lives in
a temporary folder of that run). When a write fails (the disk or the store's size limit is full),
the transaction is rolled back and the touched entries are read back into memory, so memory
never holds a change that the store refused; a call that fails half-way is undone the same way.

The store is held with an exclusive lock for the life of the process: a second simulator on
the same file is refused instead of both writing into it.
"""
import json
import os
import sqlite3

VALUE, MAP, NUMBERED, MAP2, LIST, VOLATILE = "value", "map", "numbered", "map2", "list", "volatile"

# Identifies a file as this simulator's store (PRAGMA application_id) and its row layout.
APPLICATION_ID = 0x4B565853
STORE_VERSION = 1

SQLITE_HEADER = b"SQLite format 3\x00"
# Waiting for the lock of a store whose former simulator is still ending (killed just before).
LOCK_WAIT_SECONDS = 3.0
# SQLite's own ceiling, the "no limit" of the size limit.
NO_PAGE_LIMIT = 1073741823

# Fixed texts: the errors that tests and people read.
TEXTS = {
    "not_store": "%s is not a store of the simulated server (not an SQLite file); give a new file name",
    "former_json": "%s holds a state of the former JSON store, which this simulator does not read; give a new file name",
    "other_application": "%s is an SQLite file of another program (application id %#x); give a new file name",
    "newer": "%s was written by a newer simulator (store version %d, this one reads %d)",
    "in_use": "%s is in use by another simulator (%s)",
    "unreadable": "%s cannot be opened as a store: %s",
    "refused": "the store refused the change: %s",
    "unread": "the store refused the change (%s) and could not be read back (%s): memory may differ from the store",
    "not_written": "changes not written to the store: %s",
    "differs": "%s: the store holds %s, memory holds %s",
    "damaged": "the store's file is damaged: %s",
}

_encode = json.JSONEncoder(separators=(",", ":"), check_circular=False).encode
_MISSING = object()


class StoreError(Exception):
    pass


def _short(value):
    text = "(absent)" if value is _MISSING else json.dumps(value, separators=(",", ":"))
    return text if len(text) <= 160 else text[:157] + "..."


class Store:
    def __init__(self, path, layout, fresh):
        """layout: part -> shape for every top-level key of the state; fresh(): a new empty state."""
        self.path = path
        self.layout = layout
        self.fresh = fresh
        self.touched = set()
        self.enabled = True  # off: changes stay in memory only (the "persist" control)
        self.commits = 0
        existed = self._check_file(path)
        try:
            self.db = sqlite3.connect(path, timeout=LOCK_WAIT_SECONDS, isolation_level=None, check_same_thread=False)
        except sqlite3.Error as error:
            raise StoreError(TEXTS["unreadable"] % (path, error))
        try:
            self.db.execute("PRAGMA locking_mode=EXCLUSIVE")
            # Whose file it is, read before anything is written to it (the log mode changes its header).
            application, version = self._identity()
            if existed and (application, version) != (0, 0):
                if application != APPLICATION_ID:
                    raise StoreError(TEXTS["other_application"] % (path, application))
                if version > STORE_VERSION:
                    raise StoreError(TEXTS["newer"] % (path, version, STORE_VERSION))
            elif existed and self._has_tables():
                raise StoreError(TEXTS["other_application"] % (path, application))
            self.db.execute("PRAGMA journal_mode=WAL")
            self.db.execute("PRAGMA synchronous=OFF")
            if (application, version) == (0, 0):
                self.db.execute("BEGIN IMMEDIATE")
                self.db.execute("CREATE TABLE entry (part TEXT NOT NULL, key TEXT NOT NULL, value TEXT NOT NULL, "
                                "PRIMARY KEY (part, key)) WITHOUT ROWID")
                self.db.execute("PRAGMA application_id=%d" % APPLICATION_ID)
                self.db.execute("PRAGMA user_version=%d" % STORE_VERSION)
                self._insert_all(fresh())
                self.db.execute("COMMIT")
        except sqlite3.OperationalError as error:
            self.db.close()
            if "locked" in str(error):
                raise StoreError(TEXTS["in_use"] % (path, error))
            raise StoreError(TEXTS["unreadable"] % (path, error))
        except sqlite3.DatabaseError as error:
            self.db.close()
            raise StoreError(TEXTS["unreadable"] % (path, error))
        except StoreError:
            self.db.close()
            raise

    @staticmethod
    def _check_file(path):
        """Whether a store file is there; refuses files that are not one, before SQLite touches them."""
        if not os.path.exists(path) or os.path.getsize(path) == 0:
            if os.path.exists(path):
                os.remove(path)  # an empty file holds nothing; SQLite starts it afresh
            return False
        with open(path, "rb") as f:
            head = f.read(len(SQLITE_HEADER))
        if head != SQLITE_HEADER:
            if head.lstrip()[:1] == b"{":
                raise StoreError(TEXTS["former_json"] % path)
            raise StoreError(TEXTS["not_store"] % path)
        return True

    def _identity(self):
        application = self.db.execute("PRAGMA application_id").fetchone()[0] & 0xFFFFFFFF
        version = self.db.execute("PRAGMA user_version").fetchone()[0]
        return application, version

    def _has_tables(self):
        return self.db.execute("SELECT count(*) FROM sqlite_master").fetchone()[0] > 0

    def close(self):
        self.db.close()

    # ----- the state tree and its entries -----

    def _part_entries(self, part, tree):
        """(key, value) of every kept entry of one part of a state."""
        shape = self.layout[part]
        if shape == VALUE:
            yield None, tree
        elif shape in (MAP, NUMBERED):
            yield from tree.items()
        elif shape == MAP2:
            for outer, inner_tree in tree.items():
                for inner, value in inner_tree.items():
                    yield (outer, inner), value
        elif shape == LIST:
            yield from enumerate(tree)

    def _row_key(self, part, key):
        shape = self.layout[part]
        if shape == VALUE:
            return ""
        if shape == MAP2:
            return _encode(list(key))
        return str(key)

    def _lookup(self, state, part, key):
        shape = self.layout[part]
        tree = state[part]
        if shape == VALUE:
            return tree
        if shape == MAP2:
            return tree.get(key[0], {}).get(key[1], _MISSING)
        if shape == LIST:
            return tree[key] if key < len(tree) else _MISSING
        return tree.get(key, _MISSING)

    def _put(self, state, part, key, value):
        """Sets one entry in memory (value _MISSING: removes it)."""
        shape = self.layout[part]
        if shape == VALUE:
            state[part] = self.fresh()[part] if value is _MISSING else value
        elif shape == MAP2:
            outer, inner = key
            if value is _MISSING:
                inner_tree = state[part].get(outer)
                if inner_tree is not None:
                    inner_tree.pop(inner, None)
                    if not inner_tree:
                        del state[part][outer]
            else:
                state[part].setdefault(outer, {})[inner] = value
        elif shape == LIST:
            tree = state[part]
            if value is _MISSING:
                del tree[key:]
            elif key < len(tree):
                tree[key] = value
            else:
                tree.append(value)
        elif value is _MISSING:
            state[part].pop(key, None)
        else:
            state[part][key] = value

    @staticmethod
    def _parse_key(shape, text):
        if shape == MAP2:
            outer, inner = json.loads(text)
            return outer, inner
        if shape == LIST:
            return int(text)
        return text

    def load(self):
        """The stored state: a fresh state with every stored entry put in."""
        state = self.fresh()
        rows = {}
        for part, key, value in self.db.execute("SELECT part, key, value FROM entry"):
            shape = self.layout.get(part)
            if shape is None or shape == VOLATILE:
                continue
            rows.setdefault(part, []).append((self._parse_key(shape, key), value))
        for part, entries in rows.items():
            shape = self.layout[part]
            # Numbers in creation order, other keys in text order, list items by position.
            if shape in (NUMBERED, LIST):
                entries.sort(key=lambda entry: int(entry[0]))
            else:
                entries.sort(key=lambda entry: entry[0])
            for key, value in entries:
                self._put(state, part, key, json.loads(value))
        return state

    # ----- changes -----

    def touch(self, part, key=None):
        """Marks one entry as changed; `commit` writes it (or removes it when memory no longer has it)."""
        self.touched.add((part, key))

    def commit(self, state):
        """Writes the touched entries in one transaction; on failure memory is set back to the store."""
        if not self.touched:
            return
        touched, self.touched = self.touched, set()
        if not self.enabled:
            return
        puts, deletes = [], []
        for part, key in touched:
            value = self._lookup(state, part, key)
            row_key = self._row_key(part, key)
            if value is _MISSING:
                deletes.append((part, row_key))
            else:
                puts.append((part, row_key, _encode(value)))
        try:
            self.db.execute("BEGIN IMMEDIATE")
            if puts:
                self.db.executemany("INSERT OR REPLACE INTO entry (part, key, value) VALUES (?, ?, ?)", puts)
            if deletes:
                self.db.executemany("DELETE FROM entry WHERE part = ? AND key = ?", deletes)
            self.db.execute("COMMIT")
            self.commits += 1
        except sqlite3.Error as error:
            self._abandon()
            self._restore(state, touched, error)
            raise StoreError(TEXTS["refused"] % error)

    def discard(self, state):
        """Undoes the touched changes in memory (a call that failed half-way)."""
        touched, self.touched = self.touched, set()
        if self.enabled and touched:
            self._restore(state, touched, None)

    def _abandon(self):
        try:
            if self.db.in_transaction:
                self.db.execute("ROLLBACK")
        except sqlite3.Error:
            pass

    def _restore(self, state, touched, cause):
        try:
            for part, key in touched:
                row = self.db.execute("SELECT value FROM entry WHERE part = ? AND key = ?", (part, self._row_key(part, key))).fetchone()
                self._put(state, part, key, _MISSING if row is None else json.loads(row[0]))
        except sqlite3.Error as error:
            raise StoreError(TEXTS["unread"] % (cause, error))

    def set_enabled(self, state, on):
        """Off: changes stay in memory; on again: the whole state is written in one transaction."""
        self.touched = set()
        self.enabled = on
        if on:
            try:
                self.db.execute("BEGIN IMMEDIATE")
                self.db.execute("DELETE FROM entry")
                self._insert_all(state)
                self.db.execute("COMMIT")
            except sqlite3.Error as error:
                self._abandon()
                raise StoreError(TEXTS["refused"] % error)

    def _insert_all(self, state):
        self.db.executemany("INSERT OR REPLACE INTO entry (part, key, value) VALUES (?, ?, ?)",
                            ((part, self._row_key(part, key), _encode(value))
                             for part in self.layout for key, value in self._part_entries(part, state[part])))

    def set_page_limit(self, pages):
        """The store may not grow beyond this many pages (0: no limit), as a full disk would stop it."""
        limit = self.db.execute("PRAGMA max_page_count=%d" % (int(pages) if pages > 0 else NO_PAGE_LIMIT)).fetchone()[0]
        return {"limit": limit, "pages": self.db.execute("PRAGMA page_count").fetchone()[0]}

    # ----- invariant -----

    def fault(self, state):
        """What differs between memory and the store, or "" (tests ask after every step)."""
        if self.touched:
            return TEXTS["not_written"] % ", ".join(sorted("%s %s" % (part, key) for part, key in self.touched))
        check = self.db.execute("PRAGMA quick_check").fetchone()[0]
        if check != "ok":
            return TEXTS["damaged"] % check
        stored = self.load()
        for part, shape in self.layout.items():
            if shape == VOLATILE or stored[part] == state[part]:
                continue
            if shape == VALUE:
                return TEXTS["differs"] % (part, _short(stored[part]), _short(state[part]))
            keys = set(key for key, value in self._part_entries(part, stored[part]))
            keys |= set(key for key, value in self._part_entries(part, state[part]))
            for key in sorted(keys, key=str):
                held, kept = self._lookup(stored, part, key), self._lookup(state, part, key)
                if held != kept:
                    return TEXTS["differs"] % ("%s %s" % (part, key), _short(held), _short(kept))
            return TEXTS["differs"] % (part, _short(stored[part]), _short(state[part]))
        return ""

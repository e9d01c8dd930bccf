/*
 * Keeps a registry in one text file. Each call takes a flock on a companion lock file, shared for
 * reading and exclusive for changing. It then parses the whole file into a map keyed by folded
 * view|root|path ids and runs its action on that map. A change writes the whole text back through
 * saveRegistryFile. RegKey handles carry only root, view, path and an open flag, so a key removed
 * after it was opened shows up later as KeyDeleted. Roots, which have an empty path, always exist
 * and hold no values. Missing parents are created along with a key.
 */
#include "platform/registry.h"

#include "RegistryFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>

namespace platform {
namespace {

// The header is written first, and parsing skips it like any other '#' line.
constexpr char kFileHeader[] = "# registry store, one key per \"key\" line and its values below it\n";

// A value name keeps the spelling it was stored with; lookups compare names with sameName, which
// ignores ASCII case.
struct Value {
    std::string name;
    std::string data;
};

struct Key {
    // The map key is folded, so this field keeps the spelling used for enumeration and for writing
    // the file.
    std::string path; // as first written
    std::vector<Value> values;
};

// Keys by their folded identity: view, root and path with ASCII letters lower-cased.
using Store = std::map<std::string, Key>;

// Only A to Z are folded; bytes from 0x80 up are left unchanged, so non-ASCII names compare
// exactly.
char foldChar(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string fold(const std::string& text) {
    std::string out(text);
    for (char& c : out)
        c = foldChar(c);
    return out;
}

bool sameName(const std::string& a, const std::string& b) {
    return fold(a) == fold(b);
}

RegView concreteView(RegView view) {
    if (view != RegView::Native) return view;
    // Native becomes View64 with 8-byte pointers and View32 with 4-byte ones, so every stored id
    // names a concrete view.
    return sizeof(void*) == 4 ? RegView::View32 : RegView::View64;
}

const char* viewText(RegView view) {
    return concreteView(view) == RegView::View32 ? "32" : "64";
}
const char* rootText(RegRoot root) {
    return root == RegRoot::ClassesRoot ? "HKCR" : "HKLM";
}

// The prefix of every key of one root in one view.
std::string rootId(RegRoot root, RegView view) {
    // For example, ClassesRoot in the 64-bit view gives "64|HKCR|".
    return std::string(viewText(view)) + "|" + rootText(root) + "|";
}

// The path "CLSID\Abc" gives "64|HKCR|clsid\abc". A key's descendants share the prefix id + "\",
// which is what enumeration and deletion scan the sorted map for.
std::string keyId(RegRoot root, RegView view, const std::string& path) {
    return rootId(root, view) + fold(path);
}

// A key path is a "\"-separated list of non-empty names.
bool validPath(const std::string& path) {
    // "A\B" is accepted. "\A", "A\" and "A\\B" are rejected because each would hold an empty name.
    if (path.empty()) return false;
    if (path.front() == '\\' || path.back() == '\\') return false;
    return path.find("\\\\") == std::string::npos;
}

std::string joinPath(const std::string& parent, const std::string& name) {
    // An empty parent path is a root, so the name alone is the full path.
    return parent.empty() ? name : parent + "\\" + name;
}

bool keyExists(const Store& store, const RegKey& key) {
    // An empty path is a root and always exists.
    return key.path.empty() || store.count(keyId(key.root, key.view, key.path)) != 0;
}

// --- the file format ------------------------------------------------------
// key <view> <root> "<path>"
// value "<name>" "<data>"
// Inside quotes, '\' and '"' and bytes below 0x20 or 0x7F are escaped: \\ \" \xHH.

void appendQuoted(std::string& out, const std::string& text) {
    // A tab becomes \x09 and a quote becomes \". Bytes from 0x80 up are copied as they are, and a
    // line break is always escaped, so one entry stays on one line.
    out += '"';
    for (unsigned char c : text) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads one quoted text at pos; pos ends after the closing quote.
bool readQuoted(const std::string& line, size_t& pos, std::string& out) {
    // The escapes accepted mirror appendQuoted, and lowercase hex digits are accepted too. Any
    // other escape, or a line that ends before the closing quote, returns false.
    out.clear();
    if (pos >= line.size() || line[pos] != '"') return false;
    ++pos;
    while (pos < line.size()) {
        char c = line[pos++];
        if (c == '"') return true;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (pos >= line.size()) return false;
        char e = line[pos++];
        if (e == '\\' || e == '"') {
            out += e;
        } else if (e == 'x' && pos + 1 < line.size() && hexDigit(line[pos]) >= 0 &&
                   hexDigit(line[pos + 1]) >= 0) {
            // "\x1F" gives 1*16+15 = 31.
            out += static_cast<char>(hexDigit(line[pos]) * 16 + hexDigit(line[pos + 1]));
            pos += 2;
        } else {
            return false;
        }
    }
    // The line ended before the closing quote.
    return false;
}

bool expect(const std::string& line, size_t& pos, const char* word) {
    std::string w(word);
    if (line.compare(pos, w.size(), w) != 0) return false;
    pos += w.size();
    return true;
}

// Adds the key and every missing key above it.
Key& addKey(Store& store, RegRoot root, RegView view, const std::string& path) {
    // Parents are added first through recursion: "A\B\C" adds "A", then "A\B", then the key
    // itself.
    size_t sep = path.rfind('\\');
    if (sep != std::string::npos) {
        std::string parent = path.substr(0, sep);
        if (store.count(keyId(root, view, parent)) == 0) addKey(store, root, view, parent);
    }
    Key& key = store[keyId(root, view, path)];
    // operator[] gives a new key an empty path, so only a new key takes this spelling; an existing
    // key keeps the spelling it was first written with.
    if (key.path.empty()) key.path = path;
    return key;
}

bool parseStore(const std::string& text, Store& store) {
    // This holds only ids written on key lines. A parent that addKey created for an earlier line
    // may still get its own key line later, but one id on two key lines fails.
    std::set<std::string> listed;
    Key* current = nullptr;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        // Lines are split on '\n' alone. Empty lines and '#' lines are skipped.
        if (line.empty() || line[0] == '#') continue;

        size_t pos = 0;
        if (expect(line, pos, "key ")) {
            RegView view;
            if (expect(line, pos, "32 "))
                view = RegView::View32;
            else if (expect(line, pos, "64 "))
                view = RegView::View64;
            else
                return false;
            RegRoot root;
            if (expect(line, pos, "HKCR "))
                root = RegRoot::ClassesRoot;
            else if (expect(line, pos, "HKLM "))
                root = RegRoot::LocalMachine;
            else
                return false;
            std::string path;
            if (!readQuoted(line, pos, path) || pos != line.size() || !validPath(path)) return false;
            if (!listed.insert(keyId(root, view, path)).second) return false; // a key listed twice
            current = &addKey(store, root, view, path);
        } else if (expect(line, pos, "value ")) {
            std::string name, data;
            // A value line before any key line makes the whole file invalid.
            if (current == nullptr || !readQuoted(line, pos, name) || !expect(line, pos, " ") ||
                !readQuoted(line, pos, data) || pos != line.size())
                return false;
            // Two values whose names differ only in ASCII case make the file invalid, so a lookup
            // can never match two entries.
            for (const Value& v : current->values)
                if (sameName(v.name, name)) return false;
            current->values.push_back({name, data});
        } else {
            // Any other kind of line makes the whole file invalid, so a damaged file is never used
            // in part.
            return false;
        }
    }
    return true;
}

std::string formatStore(const Store& store) {
    std::string out(kFileHeader);
    // The map is ordered by folded id, so a parent, whose id is a prefix of its children's, is
    // written before them.
    for (const auto& [id, key] : store) {
        out += "key ";
        // The id layout "64|HKCR|path" puts the view in characters 0 and 1 and the root in
        // characters 3 to 6; both root names are four letters long.
        out += id.substr(0, 2); // the view
        out += ' ';
        out += id.substr(3, 4); // the root
        out += ' ';
        appendQuoted(out, key.path);
        out += '\n';
        for (const Value& v : key.values) {
            out += "value ";
            appendQuoted(out, v.name);
            out += ' ';
            appendQuoted(out, v.data);
            out += '\n';
        }
    }
    return out;
}

// --- file access ----------------------------------------------------------

int32_t loadStore(const std::string& path, Store& store) {
    // The store is cleared first, so every failure leaves it empty.
    store.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file, or a missing folder on its path, is read as an empty store.
        if (errno == ENOENT || errno == ENOTDIR) return reg::Ok; // an empty store
        return errno == EACCES ? reg::AccessDenied : reg::BadDatabase;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return reg::BadDatabase;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    // A parse failure can leave keys already added, so those are removed.
    if (!parseStore(text, store)) {
        store.clear();
        return reg::BadDatabase;
    }
    return reg::Ok;
}

bool makeFolders(const std::string& filePath) {
    // The search starts at index 1 so that the leading '/' of an absolute path is skipped.
    // "/h/u/f.txt" creates "/h" and then "/h/u"; a folder that already exists is fine.
    for (size_t slash = filePath.find('/', 1); slash != std::string::npos;
         slash = filePath.find('/', slash + 1)) {
        std::string folder = filePath.substr(0, slash);
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

int32_t saveStore(const std::string& path, const Store& store) {
    return saveRegistryFile(path, formatStore(store)) ? reg::Ok : reg::WriteFault;
}

// Holds the store's lock file while it lives: shared for reading, exclusive
// for changing. Reading goes on without the lock when the folder is read-only.
class StoreLock {
  public:
    StoreLock(const std::string& path, bool exclusive) {
        // The lock sits on a companion file rather than on the store file itself, so it holds
        // across the rename that replaces the store file.
        fd_ = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
            }
        }
    }
    ~StoreLock() {
        // Closing the descriptor releases the flock.
        if (fd_ >= 0) ::close(fd_);
    }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
    bool held() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

int32_t readStore(const std::function<int32_t(const Store&)>& action) {
    std::string path = registryFilePath();
    // With no file location, reads report NotFound while changes report WriteFault.
    if (path.empty()) return reg::NotFound;
    StoreLock lock(path, false);
    Store store;
    int32_t result = loadStore(path, store);
    if (result != reg::Ok) return result;
    // The action runs while the lock is still held; the lock is released when this function
    // returns.
    return action(store);
}

// Runs a change on the store; it is written back when the action reports
// success and changed something.
int32_t changeStore(const std::function<int32_t(Store&, bool&)>& action) {
    std::string path = registryFilePath();
    if (path.empty() || !makeFolders(path)) return reg::WriteFault;
    StoreLock lock(path, true);
    // A change never goes ahead without the exclusive lock.
    if (!lock.held()) return reg::WriteFault;
    Store store;
    int32_t result = loadStore(path, store);
    if (result != reg::Ok) return result;
    bool changed = false;
    result = action(store, changed);
    // Nothing is written when the action fails or changes nothing; edits made to the in-memory
    // copy before a failure are dropped.
    if (result != reg::Ok || !changed) return result;
    return saveStore(path, store);
}

bool checkHandle(const RegKey& key) {
    // A closed handle is rejected even though it holds nothing to release.
    return key.open && (key.path.empty() || validPath(key.path));
}

} // namespace

std::string registryFilePath() {
    // The order is an explicit file variable, then XDG_DATA_HOME if absolute, then HOME if
    // absolute, and otherwise an empty path.
    const char* file = std::getenv("QV_REGISTRY_FILE");
    if (file != nullptr && *file != '\0') return file;
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data != nullptr && data[0] == '/') return std::string(data) + "/quorvel/registry.txt";
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/share/quorvel/registry.txt";
    return std::string();
}

int32_t regOpenKey(RegRoot root, const std::string& path, RegKey& key, RegView view) {
    // The view is resolved when the key is opened, so a handle always stays on one concrete view.
    RegKey candidate{root, concreteView(view), path, true};
    // The output is reset first, so every failure leaves a closed handle.
    key = RegKey();
    if (path.empty()) { // the roots always exist
        key = candidate;
        return reg::Ok;
    }
    if (!validPath(path)) return reg::InvalidParameter;
    int32_t result =
        readStore([&](const Store& store) { return keyExists(store, candidate) ? reg::Ok : reg::NotFound; });
    if (result == reg::Ok) key = candidate;
    return result;
}

int32_t regOpenKey(const RegKey& parentKey, const std::string& name, RegKey& key) {
    // The copy matters because resetting key on the next line would also wipe the parent when both
    // are the same object.
    const RegKey parent = parentKey; // key may be the parent itself
    key = RegKey();
    if (!checkHandle(parent)) return reg::InvalidParameter;
    // An empty name reopens the parent itself, which checks again that it still exists.
    if (name.empty()) return regOpenKey(parent.root, parent.path, key, parent.view);
    if (!validPath(name)) return reg::InvalidParameter;
    RegKey candidate{parent.root, parent.view, joinPath(parent.path, name), true};
    int32_t result = readStore([&](const Store& store) {
        // KeyDeleted tells a parent removed since it was opened apart from a child that is simply
        // missing.
        if (!keyExists(store, parent)) return reg::KeyDeleted;
        return keyExists(store, candidate) ? reg::Ok : reg::NotFound;
    });
    if (result == reg::Ok) key = candidate;
    return result;
}

int32_t regCreateKey(const RegKey& parentKey, const std::string& name, RegKey& key) {
    const RegKey parent = parentKey; // key may be the parent itself
    key = RegKey();
    // An empty name fails validPath, so creating always needs a name.
    if (!checkHandle(parent) || !validPath(name)) return reg::InvalidParameter;
    RegKey candidate{parent.root, parent.view, joinPath(parent.path, name), true};
    int32_t result = changeStore([&](Store& store, bool& changed) {
        if (!keyExists(store, parent)) return reg::KeyDeleted;
        // An existing key is opened as it is; changed stays false, so the file is not rewritten.
        if (!keyExists(store, candidate)) {
            // Missing keys in between are created too: "A\B" under a root also creates "A".
            addKey(store, candidate.root, candidate.view, candidate.path);
            changed = true;
        }
        return reg::Ok;
    });
    if (result == reg::Ok) key = candidate;
    return result;
}

void regCloseKey(RegKey& key) {
    // Only the flag is cleared, because the handle holds no file or lock.
    key.open = false;
}

int32_t regSetString(const RegKey& key, const std::string& name, const std::string& value) {
    if (!checkHandle(key)) return reg::InvalidParameter;
    if (key.path.empty()) return reg::AccessDenied; // the roots hold no values here
    return changeStore([&](Store& store, bool& changed) {
        auto it = store.find(keyId(key.root, key.view, key.path));
        if (it == store.end()) return reg::KeyDeleted;
        for (Value& v : it->second.values) {
            if (sameName(v.name, name)) {
                // Storing the same data again leaves changed false and writes nothing.
                if (v.data != value) {
                    v.data = value;
                    changed = true;
                }
                return reg::Ok;
            }
        }
        // A new value is appended with the name spelled as given.
        it->second.values.push_back({name, value});
        changed = true;
        return reg::Ok;
    });
}

int32_t regQueryString(const RegKey& key, const std::string& name, std::string& value) {
    value.clear();
    if (!checkHandle(key)) return reg::InvalidParameter;
    return readStore([&](const Store& store) {
        if (key.path.empty()) return reg::NotFound;
        auto it = store.find(keyId(key.root, key.view, key.path));
        if (it == store.end()) return reg::KeyDeleted;
        for (const Value& v : it->second.values) {
            if (sameName(v.name, name)) {
                value = v.data;
                return reg::Ok;
            }
        }
        return reg::NotFound;
    });
}

int32_t regDeleteValue(const RegKey& key, const std::string& name) {
    if (!checkHandle(key)) return reg::InvalidParameter;
    return changeStore([&](Store& store, bool& changed) {
        if (key.path.empty()) return reg::NotFound;
        auto it = store.find(keyId(key.root, key.view, key.path));
        if (it == store.end()) return reg::KeyDeleted;
        auto& values = it->second.values;
        // Names are unique under folding, so erasing the first match removes the only one.
        for (auto v = values.begin(); v != values.end(); ++v) {
            if (sameName(v->name, name)) {
                values.erase(v);
                changed = true;
                return reg::Ok;
            }
        }
        return reg::NotFound;
    });
}

int32_t regEnumKey(const RegKey& key, uint32_t index, std::string& name) {
    name.clear();
    if (!checkHandle(key)) return reg::InvalidParameter;
    return readStore([&](const Store& store) {
        if (!keyExists(store, key)) return reg::KeyDeleted;
        std::string prefix =
            key.path.empty() ? rootId(key.root, key.view) : keyId(key.root, key.view, key.path) + "\\";
        uint32_t seen = 0;
        // The map is sorted, so all descendants follow the prefix in a row. index counts direct
        // children in folded-id order: with "A", "A\X" and "B" under a root, index 0 is "A", "A\X"
        // is skipped, index 1 is "B", and index 2 gives NoMoreItems.
        for (auto it = store.lower_bound(prefix);
             it != store.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
            if (it->first.find('\\', prefix.size()) != std::string::npos) continue; // deeper down
            if (seen++ == index) {
                const std::string& path = it->second.path;
                size_t sep = path.rfind('\\');
                // The last part of the stored path is returned, keeping its first-written
                // spelling.
                name = sep == std::string::npos ? path : path.substr(sep + 1);
                return reg::Ok;
            }
        }
        return reg::NoMoreItems;
    });
}

int32_t regEnumValues(const RegKey& key, std::vector<std::string>& names) {
    names.clear();
    if (!checkHandle(key)) return reg::InvalidParameter;
    return readStore([&](const Store& store) {
        // A root holds no values, so it lists none and still succeeds.
        if (key.path.empty()) return reg::Ok;
        auto it = store.find(keyId(key.root, key.view, key.path));
        if (it == store.end()) return reg::KeyDeleted;
        for (const Value& v : it->second.values)
            names.push_back(v.name);
        return reg::Ok;
    });
}

int32_t regDeleteKey(const RegKey& parent, const std::string& name) {
    if (!checkHandle(parent) || !validPath(name)) return reg::InvalidParameter;
    // A name that contains "\" reaches a key deeper down, and that key is the one deleted.
    std::string id = keyId(parent.root, parent.view, joinPath(parent.path, name));
    return changeStore([&](Store& store, bool& changed) {
        if (!keyExists(store, parent)) return reg::KeyDeleted;
        auto it = store.find(id);
        if (it == store.end()) return reg::NotFound;
        std::string below = id + "\\";
        // A key that still has subkeys is refused with AccessDenied; its values are removed
        // together with it.
        auto child = store.lower_bound(below);
        if (child != store.end() && child->first.compare(0, below.size(), below) == 0)
            return reg::AccessDenied;
        store.erase(it);
        changed = true;
        return reg::Ok;
    });
}

} // namespace platform

// GNU dbm through its installed library, the reference of the comparison (default settings).
#include <gdbm.h>

#include <cstdlib>

#include "StoreSide.h"

namespace {

// Runs the same operations on the installed GNU dbm library, with the block size, file mode and
// insert mode of the project's side so that the figures compare. One handle lives from open to
// close and can then be reopened on another path.
class ReferenceSide : public IStoreSide {
public:
    ~ReferenceSide() override { close(); }
    const char* name() const override { return "gdbm"; }
    bool open(const std::string& path, bool sync) override {
        m_dbf = gdbm_open(path.c_str(), 2048, GDBM_NEWDB | (sync ? GDBM_SYNC : 0), 0664, nullptr);
        return m_dbf != nullptr;
    }
    bool insert(const std::string& key, const std::string& value) override {
        // GDBM_INSERT refuses an existing key with 1, so a duplicate returns false and keeps the
        // old value.
        return gdbm_store(m_dbf, toDatum(key), toDatum(value), GDBM_INSERT) == 0;
    }
    bool fetch(const std::string& key) override {
        datum v = gdbm_fetch(m_dbf, toDatum(key));
        std::free(v.dptr);
        return v.dptr != nullptr;
    }
    bool remove(const std::string& key) override { return gdbm_delete(m_dbf, toDatum(key)) == 0; }
    bool reorganize() override { return gdbm_reorganize(m_dbf) == 0; }
    void close() override {
        if (m_dbf != nullptr) gdbm_close(m_dbf);
        m_dbf = nullptr;
    }

private:
    static datum toDatum(const std::string& s) {
        // The datum borrows the string's bytes, so the string must outlive the call; the cast is
        // needed because dptr is not const.
        return datum{const_cast<char*>(s.data()), static_cast<int>(s.size())};
    }
    GDBM_FILE m_dbf = nullptr;
};

}  // namespace

std::unique_ptr<IStoreSide> makeReferenceSide() {
    return std::make_unique<ReferenceSide>();
}

// The project's store engine.
#include <cstdlib>

#include "StoreSide.h"
#include "store/Gdbm.h"

namespace {

namespace kv = zaduviriv::store;

// Runs the benchmark's operations on the project's engine through a single handle, turning status
// codes and null pointers into bools. A successful open must come before any other operation, and
// close clears the handle so the same object can be opened again on the next path.
class ProjectSide : public IStoreSide {
public:
    ~ProjectSide() override { close(); }
    const char* name() const override { return "project"; }
    bool open(const std::string& path, bool sync) override {
        m_dbf = kv::gdbm_open(path.c_str(), 2048, kv::kOpenNewDb | (sync ? kv::kOpenSync : 0), 0664,
                              nullptr);
        return m_dbf != nullptr;
    }
    bool insert(const std::string& key, const std::string& value) override {
        return kv::gdbm_store(m_dbf, kv::makeDatum(key.data(), key.size()),
                              kv::makeDatum(value.data(), value.size()), kv::kStoreInsert) == 0;
    }
    bool fetch(const std::string& key) override {
        kv::datum v = kv::gdbm_fetch(m_dbf, kv::makeDatum(key.data(), key.size()));
        // The value's buffer is released here on every fetch; a null pointer means not found, and
        // free ignores it.
        std::free(v.dptr);
        return v.dptr != nullptr;
    }
    bool remove(const std::string& key) override {
        return kv::gdbm_delete(m_dbf, kv::makeDatum(key.data(), key.size())) == 0;
    }
    bool reorganize() override { return kv::gdbm_reorganize(m_dbf) == 0; }
    void close() override {
        // The destructor closes again after the benchmark's own close, so a null handle must be
        // skipped.
        if (m_dbf != nullptr) kv::gdbm_close(m_dbf);
        m_dbf = nullptr;
    }

private:
    kv::GDBM_FILE m_dbf = nullptr;
};

}  // namespace

std::unique_ptr<IStoreSide> makeProjectSide() {
    return std::make_unique<ProjectSide>();
}

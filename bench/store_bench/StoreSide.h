// Internal to bench/store_bench/: included by its own source files only.
// The interface both engines of the store benchmark are driven through, and the two makers.
#pragma once

#include <memory>
#include <string>

// One key-value engine as the benchmark drives it; the two sides live in separate translation
// units because the reference's C header defines macros and names of its own.
class IStoreSide {
public:
    virtual ~IStoreSide() = default;
    virtual const char* name() const = 0;
    virtual bool open(const std::string& path, bool sync) = 0;
    virtual bool insert(const std::string& key, const std::string& value) = 0;
    virtual bool fetch(const std::string& key) = 0;  // found
    virtual bool remove(const std::string& key) = 0;
    virtual bool reorganize() = 0;
    virtual void close() = 0;
};

std::unique_ptr<IStoreSide> makeProjectSide();
std::unique_ptr<IStoreSide> makeReferenceSide();

// Public header of krframework.
// The process-wide singleton template of the service's centres.
#pragma once

namespace utils {

// Process-wide singleton: created on the first call of instance() (thread-safe through the
// function-local static) and kept for the life of the process, never destroyed.
template <class T>
class CSingletonT {
public:
    static T* instance() {
        static T* s_instance = new T();
        return s_instance;
    }

protected:
    CSingletonT() = default;
    virtual ~CSingletonT() = default;
    CSingletonT(const CSingletonT&) = delete;
    CSingletonT& operator=(const CSingletonT&) = delete;
};

}  // namespace utils

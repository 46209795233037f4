/*
 * Wraps dlopen and dlsym, turning their null results into exceptions, except in find().
 */
#include "common/shared_library.h"

#include <dlfcn.h>

#include <stdexcept>

namespace hintwell {

SharedLibrary::SharedLibrary(const char* soname, std::string what) : what_(std::move(what)) {
    // Drops any earlier error, so the text read below belongs to this dlopen.
    dlerror();
    // RTLD_NOW makes unresolved functions fail here, not at their first call.
    handle_ = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* why = dlerror();
        throw std::runtime_error(what_ + " could not be loaded (" + (why ? why : soname) + ")");
    }
}

void* SharedLibrary::find(const char* name) const noexcept {
    return dlsym(handle_, name);
}

void* SharedLibrary::symbol(const char* name) const {
    void* address = find(name);
    if (!address)
        throw std::runtime_error(what_ + ": " + name + " not found");
    return address;
}

}  // namespace hintwell

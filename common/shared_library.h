// A system library loaded when first needed instead of at start (POSIX
// dlopen): what a program links is loaded, relocated and initialised before
// its first line runs, whether that run needs it or not. Never unloaded.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace hintwell {

class SharedLibrary {
  public:
    // Loads `soname`; throws std::runtime_error "{what} could not be loaded ({reason})".
    SharedLibrary(const char* soname, std::string what);

    // The address of a function of the library (or of one it links); throws
    // std::runtime_error "{what}: {name} not found".
    void* symbol(const char* name) const;

    // The same, or null when the library has no such symbol.
    void* find(const char* name) const noexcept;

    // Fills `fn` with the named function.
    template <class Fn>
    void get(const char* name, Fn& fn) const {
        fn = reinterpret_cast<Fn>(symbol(name));
    }

  private:
    void* handle_ = nullptr;
    std::string what_;
};

// What loading a library's function table came to: the table, or why not.
template <class Table>
struct LoadResult {
    std::optional<Table> table;
    std::string error;
};

// Runs `load` (returns a table or throws) and keeps either outcome. Held in a
// function-local static, the load runs once per process and every later use
// can report the same failure.
template <class Load>
auto try_load(Load&& load) -> LoadResult<decltype(std::forward<Load>(load)())> {
    LoadResult<decltype(std::forward<Load>(load)())> result;
    try {
        result.table.emplace(std::forward<Load>(load)());
    } catch (const std::exception& e) {
        result.error = e.what();
    }
    return result;
}

}  // namespace hintwell

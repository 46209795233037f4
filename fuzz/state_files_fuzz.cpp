// The state-file readers on arbitrary bytes: the same input is written as
// session.json, prefs.json and roles.json of a private HOME, then read back
// through load_session, resolve_startup_config, load_prefs and
// load_local_roles. None may throw; what they return must keep its promises,
// and roles that were read must survive being saved and read again.
//
// D-Bus points at nowhere, so a token_protected that names a keyring item
// fails fast in libsecret instead of reaching (or autolaunching) a keyring.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/text.h"
#include "fuzz_input.h"
#include "state/roles_store.h"
#include "state/session_store.h"

namespace {

namespace fs = std::filesystem;
using namespace hintwell;

fs::path g_home;

void remove_home() {
    std::error_code ec;
    if (!g_home.empty())
        fs::remove_all(g_home, ec);
}

void write_raw(const fs::path& path, const std::uint8_t* data, std::size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        hintwell::fuzz::fail("cannot write", path.native());
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0)
            hintwell::fuzz::fail("cannot write", path.native());
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    hintwell::fuzz::silence_log();
    // Memory-backed when possible: every input rewrites three files.
    std::string pattern =
        (fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string()) +
        "/hintwell-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        hintwell::fuzz::fail("mkdtemp failed");
    g_home = pattern;
    std::atexit(remove_home);
    ::setenv("HOME", g_home.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/hintwell-fuzz-no-bus", 1);
    ::unsetenv("HINTWELL_API_BASE");
    ::unsetenv("HINTWELL_TOKEN");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    write_raw(session_file(), data, size);
    write_raw(_prefs_file(), data, size);
    write_raw(_roles_file(), data, size);

    const SessionFile session = load_session();
    const StartupConfig config = resolve_startup_config("https://env.example", "env-token");
    FUZZ_CHECK(!config.api_base.empty());
    FUZZ_CHECK(config.api_base.back() != '/', config.api_base);
    FUZZ_CHECK(config.token == trim(config.token), config.token);
    if (session.chat_id) {
        FUZZ_CHECK(config.chat_id == chat_id_from_json(*session.chat_id));
    } else {
        FUZZ_CHECK(!config.chat_id);
    }

    const nlohmann::ordered_json prefs = load_prefs();
    FUZZ_CHECK(prefs.is_object());
    const std::string storage = get_roles_storage_pref();
    FUZZ_CHECK(storage == "api" || storage == "desktop", storage);
    (void)get_exclude_from_capture_pref();

    const std::vector<Role> roles = load_local_roles();
    for (const Role& role : roles) {
        FUZZ_CHECK(!role.id.empty() && !role.title.empty() && !role.prompt.empty());
        FUZZ_CHECK(role.id == trim(role.id) && role.title == trim(role.title) &&
                       role.prompt == trim(role.prompt),
                   role.id + "|" + role.title + "|" + role.prompt);
    }
    if (!roles.empty()) {
        _save_local_roles(roles);
        FUZZ_CHECK(load_local_roles() == roles);
    }
    return 0;
}

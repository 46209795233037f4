// The footprint benchmark's saved sign-in: writes a session as a sign-in
// does (the token into the user's keyring, session.json naming it), or
// removes it again, under the HOME it runs with.
//
//   footprint_save_session save <api_base> <token>
//   footprint_save_session clear
#include <cstdio>
#include <cstring>

#include "state/session_store.h"

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "save") == 0) {
        if (const auto failed = hintwell::save_session(argv[2], argv[3], std::nullopt)) {
            std::fprintf(stderr, "footprint_save_session: %s\n", failed->c_str());
            return 1;
        }
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "clear") == 0) {
        hintwell::clear_session();
        return 0;
    }
    std::fprintf(stderr, "usage: footprint_save_session save <api_base> <token> | clear\n");
    return 2;
}

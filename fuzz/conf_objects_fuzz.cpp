// The readers of the objects in any configuration table: the session records and
// their partners, the session check, the reports (names, print all, each session,
// which print every certificate and root), and the user defaults with the serial.
#include "ca/serial.h"
#include "commands/command_block.h"
#include "commands/reports.h"
#include "forms/user_defaults.h"
#include "fuzz/fuzz_util.h"
#include "store/conf.h"
#include "store/sessions.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::init_library();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ConfigPtr conf = CONF_load(fuzz::bytes(data, size));
    if (!conf) {
        fuzz::end_input();
        return 0;
    }
    ERR_clear_error();
    const NameList sessions = session_names(conf.get());
    for (const std::string& name : sessions) {
        FUZZ_CHECK(session_read(conf.get(), name.c_str()));  // a listed session exists
        partner_list(conf.get(), name.c_str());
        int status = session_status(conf.get(), name.c_str(), "fixture-pass", "des3", 1);
        FUZZ_CHECK(status >= kSessionOk && status <= kSessionCertExpired);
        FUZZ_CHECK(ERR_peek_error() == 0);  // the check leaves nothing queued
    }

    UserDefaults defaults;
    defaults_load(*conf, defaults);
    ErrorSink errors;
    FUZZ_CHECK(serial_take(*conf, &errors) || !errors.text.empty());  // a refusal says why

    char password[kPasswordSize] = "fixture-pass";
    CommandBlock block;
    block.config = std::move(conf);
    block.password = password;
    block.errors = &errors;
    FUZZ_CHECK(print_names_command(block) == 1);
    FUZZ_CHECK(print_all_command(block) == 1);
    for (const std::string& name : sessions) FUZZ_CHECK(print_session(block, name.c_str()) == 1);
    fuzz::end_input();
    return 0;
}

// cat and seal: a secure file's text out, and a text sealed into a secure file.
#include <fstream>
#include <iostream>
#include <iterator>

#include "cli/commands.h"
#include "cli/output_format.h"
#include "cli/password.h"
#include "store/ossl.h"
#include "store/secure_file.h"

namespace {

// The same cipher and digest names are given to secure_unseal in cat and to secure_config_write in
// seal.
constexpr const char* kCipher = "des3";
constexpr const char* kDigest = "md5";

struct FileArgs {
    std::string file;
    std::string out;
    PassOption pass;
};

void add_cat_command(CLI::App& app) {
    auto args = std::make_shared<FileArgs>();
    auto* cmd =
        app.add_subcommand("cat", "Print the configuration text that a secure file carries");
    cmd->add_option("FILE", args->file, "secure configuration file (.ca or .telvo)")->required();
    add_pass_option(cmd, args->pass);
    auto output = std::make_shared<OutputOptions>();
    add_output_options(cmd, *output);
    cmd->callback([args, output] {
        std::string password;
        // With the no-password option the password stays empty and a null pointer goes to
        // secure_unseal. Otherwise the password is asked for from the given source.
        if (!args->pass.none) password = password_from_source(args->pass.source, "Password: ");
        ErrorSink errors;
        std::string bytes;
        {
            std::ifstream in(args->file, std::ios::binary);
            if (!in) {
                sink_print(&errors, "Unable to set filename\n");
                // The password is wiped on every way out: here before failing, and below right
                // after unsealing.
                wipe_string(password);
                return cli_fail("Unable to open " + args->file, errors);
            }
            // The whole file is read into bytes. The stream closes at the end of this block,
            // before unsealing.
            bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        auto text =
            secure_unseal(bytes, args->pass.none ? nullptr : password.c_str(), kCipher, kDigest);
        wipe_string(password);
        if (!text) {
            sink_print(&errors, "Unable to read secure config file %s\n", args->file.c_str());
            return cli_fail("", errors);
        }
        if (output->json()) {
            // The text carries the random seed: its copy is wiped as the text is.
            std::string json = json_text(*text);
            std::cout << "{\"name\": " << json_text(args->file) << ", \"text\": " << json << "}\n"
                      << std::flush;
            wipe_string(json);
        } else if (!output->quiet) {
            std::cout << *text << std::flush;
        }
        // The clear text is wiped after printing in each output mode, quiet included.
        wipe_string(*text);
    });
}

void add_seal_command(CLI::App& app) {
    auto args = std::make_shared<FileArgs>();
    auto* cmd =
        app.add_subcommand("seal", "Read a configuration text and write it as a secure file");
    cmd->add_option("TEXTFILE", args->file, "configuration text")->required();
    cmd->add_option("OUTFILE", args->out, "secure file to write")->required();
    add_pass_option(cmd, args->pass);
    cmd->callback([args] {
        ErrorSink errors;
        std::ifstream in(args->file, std::ios::binary);
        if (!in) {
            sink_print(&errors, "unable to read %s\n", args->file.c_str());
            return cli_fail("", errors);
        }
        // The clear text is parsed and then wiped at once; only the parsed configuration goes on
        // to be sealed.
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        long line = 0;
        ConfigPtr conf = CONF_load(text, &line);
        wipe_string(text);
        if (!conf) {
            // line holds what CONF_load reported for the failure; it starts at 0.
            sink_print(&errors, "syntax error in %s near line %ld\n", args->file.c_str(), line);
            return cli_fail("", errors);
        }
        std::string password;
        if (!args->pass.none)
            password = password_from_source(args->pass.source, "Password: ", true);
        bool ok =
            secure_config_write(*conf, args->out, args->pass.none ? nullptr : password.c_str(),
                                kCipher, kDigest, &errors);
        wipe_string(password);
        if (!ok) return cli_fail("", errors);
    });
}

}  // namespace

int add_store_commands(CLI::App& app, std::string_view only) {
    // The commands by name; add_commands receives this table together with only.
    static constexpr CliCommand kCommands[] = {{"cat", add_cat_command},
                                               {"seal", add_seal_command}};
    return add_commands(app, kCommands, only);
}

// conf: one command of the command engine on a secure file (a CA file or a user's
// .telvo file): list, delete, insert, generate, request, view, print-all,
// print-names, passwd.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "ca/ca_lock.h"
#include "cli/ca_cli.h"
#include "cli/commands.h"
#include "cli/password.h"
#include "commands/command_block.h"
#include "store/ossl.h"

namespace {

// Pairs a command-line word with the engine's enum value as an int, so that both tables below can
// share one lookup.
struct NamedValue {
    const char* name;
    int value;
};

// Lists the words the COMMAND argument accepts; each maps to a Command value.
const NamedValue kCommands[] = {
    {"list", static_cast<int>(Command::kList)},
    {"delete", static_cast<int>(Command::kDelete)},
    {"insert", static_cast<int>(Command::kInsert)},
    {"generate", static_cast<int>(Command::kGenerate)},
    {"request", static_cast<int>(Command::kRequest)},
    {"view", static_cast<int>(Command::kView)},
    {"print-all", static_cast<int>(Command::kPrintAll)},
    {"print-names", static_cast<int>(Command::kPrintNames)},
    {"passwd", static_cast<int>(Command::kPassword)},
};

// Lists the words the KIND argument accepts; each maps to an ObjectKind value.
const NamedValue kKinds[] = {
    {"keys", static_cast<int>(ObjectKind::kKeys)},
    {"certs", static_cast<int>(ObjectKind::kCerts)},
    {"roots", static_cast<int>(ObjectKind::kRoots)},
    {"sessions", static_cast<int>(ObjectKind::kSessions)},
    {"partners", static_cast<int>(ObjectKind::kPartners)},
    {"password", static_cast<int>(ObjectKind::kPassword)},
};

// A name of the table, or a plain decimal number, which goes to the engine as it is
// (so that scripts can use the engine's numbers).
template <size_t N>
int lookup(const NamedValue (&table)[N], const std::string& text, const char* what) {
    // An exact, case-sensitive match with a table name wins before any number is tried.
    for (const NamedValue& entry : table) {
        if (text == entry.name) return entry.value;
    }
    // Fewer than ten digits keeps the number below 1,000,000,000, so atoi cannot overflow an int.
    // The number is passed on without checking that the engine knows it. Ten or more digits, a
    // sign or a space end in the usage error.
    if (!text.empty() && text.size() < 10 &&
        text.find_first_not_of("0123456789") == std::string::npos)
        return std::atoi(text.c_str());
    // The error lists every accepted name in table order, joined by ", ", as in (one of list,
    // delete, insert, ...).
    std::string names;
    for (const NamedValue& entry : table)
        names += std::string(names.empty() ? "" : ", ") + entry.name;
    throw UsageError(std::string("unknown ") + what + " \"" + text + "\" (one of " + names + ")");
}

// Holds every value the conf command line can set. CLI11 writes into it during parsing, and
// run_conf reads it afterwards together with the options' counts.
struct ConfArgs {
    std::string file;
    std::string command;
    std::string kind;
    std::vector<std::string> fields;
    PassOption pass;
    std::string new_pass;
    int bits = 0;
    // Text options of the engine; an option counts as given when it was on the line.
    std::string name, in_file, out_file, subject, partner;
    std::string port, server, serverport, key, cert, root;
    std::string bindaddr, cipherlist, command_line, login;
    bool multicall = false, minres = false, autoclose = false, cache = false, nodelay = false,
         noclientauth = false;
    int timeout = 0, accept_timeout = 0, sslmode = 0;
    bool ssl2 = false, ssl3 = false;
    // Set by --force: the -O output file may be replaced when it exists.
    bool force = false;
};

// The password buffer the engine works with; wiped whatever way the command ends.
struct PasswordBuffer {
    std::array<char, kPasswordSize> bytes{};
    ~PasswordBuffer() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Returns an option's value only when the option appeared on the line, so a field left unset stays
// distinct from one set to an empty string. For example, --name "" gives an empty string, while no
// --name gives nullopt.
std::optional<std::string> given(CLI::Option* option, const std::string& value) {
    if (option->count() == 0) return std::nullopt;
    return value;
}

// Checks the arguments, fills a CommandBlock, locks a CA file and reads the password. It then runs
// config_open, run_command and config_save in that order. Output is printed before the save. Every
// path that does not throw sets the exit status through cli_exit or cli_fail.
void run_conf(const ConfArgs& args, CLI::App* cmd) {
    auto opt = [cmd](const char* name) { return cmd->get_option(name); };
    const int command = lookup(kCommands, args.command, "command");
    // With no KIND, 0 goes to the engine as the ObjectKind of that value.
    const int kind = args.kind.empty() ? 0 : lookup(kKinds, args.kind, "kind");
    // -I and -O both feed the single io_file field, so only one of them may be given.
    if (opt("-I")->count() && opt("-O")->count())
        throw UsageError("-I and -O cannot be used together");
    // generate and passwd need the file's password, so they refuse --nopass.
    const bool keys_need_password = command == static_cast<int>(Command::kGenerate) ||
                                    command == static_cast<int>(Command::kPassword);
    if (args.pass.none && keys_need_password)
        throw UsageError(
            "keys are encrypted under the file's password: --nopass cannot be used "
            "with " +
            args.command);

    // Collects the messages of the engine and of the lock. block.errors points at it, so it must
    // outlive every use of the block.
    ErrorSink errors;
    CommandBlock block;
    block.file = args.file;
    block.command = static_cast<Command>(command);
    block.kind = static_cast<ObjectKind>(kind);
    block.errors = &errors;
    block.key_bits = args.bits;

    // Each text field of the session is set only when its option was given. The flags and numbers
    // are copied as they stand.
    SessionRecord& s = block.session;
    s.name = given(opt("-N"), args.name);
    s.port = given(opt("-L"), args.port);
    s.server = given(opt("-H"), args.server);
    s.serverport = given(opt("-P"), args.serverport);
    s.key = given(opt("-A"), args.key);
    s.cert = given(opt("-B"), args.cert);
    s.root = given(opt("-X"), args.root);
    s.bindaddr = given(opt("--bindaddr"), args.bindaddr);
    s.cipherlist = given(opt("--cipherlist"), args.cipherlist);
    s.command = given(opt("--command"), args.command_line);
    s.login = given(opt("--login"), args.login);
    s.multicall = args.multicall;
    s.minres = args.minres;
    s.autoclose = args.autoclose;
    s.cache = args.cache;
    s.nodelay = args.nodelay;
    s.noclientauth = args.noclientauth;
    s.timeout = args.timeout;
    s.accept_timeout = args.accept_timeout;
    // --ssl2 alone gives 0, --ssl2 with --ssl3 gives 1, and --ssl3 alone gives 2. With neither,
    // the value of --sslmode is used (default 0). CLI11 refuses --ssl2 or --ssl3 together with
    // --sslmode.
    s.sslmode = args.ssl2 ? (args.ssl3 ? 1 : 0) : args.ssl3 ? 2 : args.sslmode;
    block.subject = given(opt("-D"), args.subject);
    block.partner = given(opt("-J"), args.partner);
    block.partner_fields = args.fields;
    // Whichever of -I and -O was given names the file; with neither, io_file stays unset.
    block.io_file =
        opt("-I")->count() ? given(opt("-I"), args.in_file) : given(opt("-O"), args.out_file);
    block.io_replace = args.force;

    // A CA file (one with a database beside it) is shared with the other programs that
    // may have it open: it is changed only under its lock.
    CaLock lock;
    // A FILE.db beside the file marks it as a CA file. A file without one is opened with no lock.
    struct stat db_info;
    if (::stat((args.file + ".db").c_str(), &db_info) == 0 &&
        !lock.acquire(ca_real_path(args.file), CaLockMode::kExclusive, 0, &errors)) {
        // This is asked before cli_fail resets the sink, because it reads the collected messages.
        // A CA in use by another program ends with status 75; any other lock failure ends with 1.
        const bool in_use = cli_ca_in_use(errors, args.file);
        cli_fail("", errors);
        return cli_exit(in_use ? kExitTempFail : kExitFailure);
    }

    // Declared before the returns and throws below, so its destructor wipes the copied password on
    // every way out, a thrown UsageError included.
    PasswordBuffer password;
    if (!args.pass.none) {
        struct stat info;
        // Whether FILE exists yet goes to password_from_source as its third argument. The new
        // password below always passes true there.
        const bool new_file = ::stat(args.file.c_str(), &info) != 0;
        std::string text = password_from_source(args.pass.source, "Password: ", new_file);
        // The text must leave at least one zero byte free in the buffer and hold no zero byte of
        // its own, because the engine gets a plain char pointer. The text is wiped before the
        // error leaves.
        if (text.size() >= kPasswordSize || text.find('\0') != std::string::npos) {
            wipe_string(text);
            throw UsageError("the password must be at most 254 bytes, without zero bytes");
        }
        // The buffer starts all zero and the text is shorter than it, so the copy stays
        // zero-terminated.
        std::memcpy(password.bytes.data(), text.data(), text.size());
        wipe_string(text);
        block.password = password.bytes.data();
    }
    // passwd reads its new password from --new-pass only after the current password has been read
    // and checked.
    if (command == static_cast<int>(Command::kPassword))
        block.new_password = password_from_source(args.new_pass, "New password: ", true);

    // Dots go to stderr only when it is a terminal, so logs and pipes get no progress output. The
    // callback always returns true.
    const bool show_progress = ::isatty(STDERR_FILENO);
    if (show_progress)
        block.progress = [](int, int) {
            std::cerr << '.' << std::flush;
            return true;
        };

    if (!config_open(block)) return cli_fail("", errors);
    const int ok = run_command(block);
    // The line of progress dots is ended only after generate.
    if (show_progress && command == static_cast<int>(Command::kGenerate)) std::cerr << '\n';
    if (!ok) {
        // A failed command may have changed the configuration halfway (a session
        // written over fails and is removed); the file keeps what it held.
        std::string headline;
        // A headline is added only when the engine left no message, so a failure always prints
        // something.
        if (sink_text(errors).empty()) headline = "conf " + args.command + " failed";
        return cli_fail(headline, errors);
    }
    // List results come first, one name per line, then any text output. Both are flushed before
    // the save, so they are out even when saving fails.
    if (block.names) {
        for (const std::string& name : *block.names) std::cout << name << '\n';
    }
    if (block.output) std::cout << *block.output;
    std::cout << std::flush;
    // The configuration is written back only after the command succeeded and its output was
    // printed.
    if (!config_save(block)) return cli_fail("Unable to save " + args.file, errors);
    cli_exit(0);
}

// Registers conf with positional FILE, COMMAND, KIND and FIELDS, the password options, and the
// session fields. Several options take two long names, the engine's own and a plainer one, such as
// --listen and --bindaddr.
void add_conf(CLI::App& app) {
    // The values are shared so that the callback, which runs after this function has returned,
    // still owns them.
    auto args = std::make_shared<ConfArgs>();
    auto* cmd = app.add_subcommand(
        "conf",
        "Run one configuration command on a secure file (a file that does not exist starts "
        "empty)");
    cmd->add_option("FILE", args->file, "secure configuration file (.ca or .telvo)")->required();
    cmd->add_option("COMMAND", args->command,
                    "list, delete, insert, generate, request, view, print-all, print-names or "
                    "passwd")
        ->required();
    cmd->add_option("KIND", args->kind, "keys, certs, roots, sessions, partners or password");
    cmd->add_option("FIELDS", args->fields, "further partner fields, for insert partners");
    add_pass_option(cmd, args->pass);
    cmd->add_option("--new-pass", args->new_pass, "new password for passwd (same forms as --pass)");
    cmd->add_option("--bits", args->bits, "key length in bits for generate (0: 512)");

    cmd->add_option("-N,--name", args->name, "object name (for partners: the session)");
    cmd->add_option("-I,--in", args->in_file, "input file (insert of a certificate, PEM or DER)");
    cmd->add_option("-O,--out", args->out_file, "output file (request), or - for stdout");
    cmd->add_flag("--force", args->force, "replace the -O file when it exists");
    cmd->add_option("-D,--subject", args->subject, "subject, e.g. /C=EE/O=Firm/CN=Anna (request)");
    cmd->add_option("-J,--partner", args->partner, "partner name");
    cmd->add_option("-L,--port", args->port, "local port of a session");
    cmd->add_option("-H,--server", args->server, "server host of a session");
    cmd->add_option("-P,--server-port", args->serverport, "server port of a session");
    cmd->add_option("-A,--key", args->key, "key name of a session");
    cmd->add_option("-B,--cert", args->cert, "user certificate name of a session");
    cmd->add_option("-X,--root", args->root, "root certificate name of a session");

    cmd->add_option("--listen,--bindaddr", args->bindaddr, "local address of a session");
    cmd->add_option("--cipher,--cipherlist", args->cipherlist, "cipher list of a session");
    cmd->add_option("--command", args->command_line, "command a session executes");
    cmd->add_option("--protocol,--login", args->login, "application protocol of a session");
    auto* multicall =
        cmd->add_flag("--multicall", args->multicall, "session accepts multiple connections");
    // --single stores nothing; it only states the default and cannot be combined with --multicall.
    cmd->add_flag("--single")
        ->description("session serves a single connection (the default)")
        ->excludes(multicall);
    cmd->add_flag("--minimize,--minres", args->minres, "session minimizes/restores");
    cmd->add_flag("--close,--autoclose", args->autoclose, "session closes on deactivation");
    cmd->add_flag("--cache", args->cache, "session caches connections");
    cmd->add_flag("--nodelay", args->nodelay, "session sets TCP no delay");
    cmd->add_flag("--no-client-auth,--noclientauth", args->noclientauth,
                  "session without client authentication");
    cmd->add_option("--timeout", args->timeout, "inactivity timeout of a session (0: none)");
    cmd->add_option("--accept-timeout", args->accept_timeout,
                    "accept timeout of a session (0: none)");
    auto* sslmode =
        cmd->add_option("--sslmode", args->sslmode, "SSL version: 0 SSL2, 1 SSL2+SSL3, 2 SSL3");
    // The session editor's two boxes, as sessions add takes them.
    cmd->add_flag("--ssl2", args->ssl2, "SSL2 (with --ssl3: both; --sslmode 0)")->excludes(sslmode);
    cmd->add_flag("--ssl3", args->ssl3, "SSL3 (with --ssl2: both; --sslmode 2)")->excludes(sslmode);

    // The callback also captures cmd, because run_conf asks it which options were given.
    cmd->callback([args, cmd] { run_conf(*args, cmd); });
}

}  // namespace

// Registers conf when only is empty or names it, and returns the count from add_commands.
int add_conf_command(CLI::App& app, std::string_view only) {
    static constexpr CliCommand kCommands[] = {{"conf", add_conf}};
    return add_commands(app, kCommands, only);
}

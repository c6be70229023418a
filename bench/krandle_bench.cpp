// krandle_bench: measures Krandle against `openssl ca`, against the cipher it cannot
// beat, and its batch commands against one process per item, and prints one table. Run through
// scripts/bench; see docs/performance.md for what each line means.
//
//   krandle_bench [--runs R] [--sizes 10,10000,100000] [--data DIR] [--work DIR]
//                 [--cli PATH] [--openssl PATH] [--nosync SHIM] [--only P1,...,P7,P9,...,P13]
//   krandle_bench prepare [--sizes ...] [--data DIR]   only make the data
//   krandle_bench list-rows DATABASE                   (used by P4 in a fresh process)
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/dataset.h"
#include "bench/harness.h"
#include "ca/ca_document.h"
#include "ca/cert_list.h"
#include "ca/certify.h"
#include "ca/database.h"
#include "ca/record_marks.h"
#include "ca/revoke.h"
#include "store/conf.h"
#include "store/objects.h"
#include "store/secure_file.h"

namespace fs = std::filesystem;
using namespace bench;

namespace {

// The command-line settings. parse fills the path defaults from the benchmark's own directory.
// sizes is kept sorted ascending, so front() is the smallest and back() the largest CA, which P2,
// P4, P7 and P12/P13 rely on.
struct Options {
    int runs = 7;
    std::vector<long> sizes{10, 10000, 100000};
    std::string data;
    std::string work;
    std::string cli;
    std::string openssl = "openssl";
    std::string nosync;  // the fsync-less shim for P1's information column
    // Empty means every part runs; otherwise only the listed part names run.
    std::set<std::string> only;
    bool prepare_only = false;
};

// With no --only, any part name is wanted, including names outside the accepted list.
bool wanted(const Options& o, const char* part) {
    return o.only.empty() || o.only.count(part);
}

// Empty items are dropped, so "10,,100" gives {"10", "100"} and "," gives nothing at all, which
// the --sizes check then rejects.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, sep))
        if (!item.empty()) out.push_back(item);
    return out;
}

// Exits with 2 for bad arguments, unlike the 1 that main returns when a measurement fails.
[[noreturn]] void usage(const std::string& why) {
    std::cerr << "krandle_bench: " << why
              << "\nusage: krandle_bench [prepare] [--runs R] [--sizes N,N,...] [--data DIR] "
                 "[--work DIR] [--cli PATH] [--openssl PATH] [--nosync SHIM] [--only "
                 "P1,...,P7,P9,...,P13]\n";
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    // The defaults sit beside this executable, so they do not depend on the directory the
    // benchmark is started from.
    const fs::path here = fs::path(self_path()).parent_path();
    o.data = (here / "bench-data").string();
    o.work = (here / "bench-work").string();
    o.cli = (here / "krandle-cli").string();
    o.nosync = (here / "libkrandle_bench_nosync.so").string();
    int i = 1;
    // "prepare" is recognised only as the very first argument. Anywhere else it is an unknown
    // argument.
    if (i < argc && std::strcmp(argv[i], "prepare") == 0) {
        o.prepare_only = true;
        ++i;
    }
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        // Advances i past the option's value, so the loop's own ++i moves on to the next option.
        // An option that ends the command line gets the usage message instead.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--runs") {
            // atoi gives 0 for text that is not a number, which the check below then rejects.
            o.runs = std::atoi(value().c_str());
            if (o.runs < 1) usage("--runs must be at least 1");
        } else if (arg == "--sizes") {
            o.sizes.clear();
            for (const std::string& s : split(value(), ',')) {
                char* end = nullptr;
                const long n = std::strtol(s.c_str(), &end, 10);
                // end points at the first character strtol did not use, so "10k" is rejected. Zero
                // and negative counts fail n < 1.
                if (*end || n < 1) usage("a size is a number of certificates, not \"" + s + "\"");
                o.sizes.push_back(n);
            }
            // Sorted so that later code can take front() as the smallest size and back() as the
            // largest.
            std::sort(o.sizes.begin(), o.sizes.end());
            if (o.sizes.empty()) usage("--sizes needs at least one size");
        } else if (arg == "--data") {
            o.data = value();
        } else if (arg == "--work") {
            o.work = value();
        } else if (arg == "--cli") {
            o.cli = value();
        } else if (arg == "--openssl") {
            o.openssl = value();
        } else if (arg == "--nosync") {
            o.nosync = value();
        } else if (arg == "--only") {
            // There is no P8. Asking for it is rejected here.
            static const std::set<std::string> kParts = {"P1", "P2", "P3",  "P4",  "P5",  "P6",
                                                         "P7", "P9", "P10", "P11", "P12", "P13"};
            for (const std::string& s : split(value(), ',')) {
                if (!kParts.count(s)) usage("there is no part \"" + s + "\"");
                o.only.insert(s);
            }
        } else {
            usage("unknown argument " + arg);
        }
    }
    // Requests: one warm-up and the runs, per working copy.
    if (o.runs + 2 > kRequestCount) usage("--runs is at most " + std::to_string(kRequestCount - 2));
    return o;
}

// --- output

std::string fmt(const char* format, double value) {
    // Formats one double into a 64-byte buffer. Longer output is truncated by snprintf.
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

const char* verdict(bool met) {
    return met ? "met" : "MISSED";
}

// Result lines are kept for the final report on stdout and echoed at once to stderr as progress.
// all_met starts true and is ANDed with every goal.
struct Table {
    std::vector<std::string> lines;
    bool all_met = true;
    void add(const std::string& line) {
        lines.push_back(line);
        std::cerr << "  " << line << "\n";  // progress, while the rest runs
    }
    // Once one goal fails, all_met stays false for the rest of the run.
    void goal(bool met) { all_met = all_met && met; }
};

// --- P1: krandle-cli certify against openssl ca, one process each.

void check_run(const ProcessRun& run, const std::string& what) {
    // A program killed by a signal has exit_code -1, so it fails here too. Its stdout and stderr
    // go into the message.
    if (run.exit_code != 0)
        throw std::runtime_error(what + " failed (exit " + std::to_string(run.exit_code) + "):\n" +
                                 run.output + run.errors);
}

// A fresh working copy of the data of size n in work, its records' index made current
// (a copy's is stale, and the first command to meet it would rebuild it in its time).
void copy_current(const Dataset& data, long n, const std::string& work) {
    // copy_tree removes any earlier contents of work first, so each call starts from the prepared
    // data.
    copy_tree(data.size_dir(n), work);
    dataset_index_current(work + "/ca.ca.db");
}

void measure_p1(const Options& o, const Dataset& data, Table& table) {
    // The information column appears only when the shim path is set and the file exists. Without
    // it the header and rows simply lack that column.
    const bool nosync = !o.nosync.empty() && fs::exists(o.nosync);
    table.add("P1  certify one request from the command line: krandle-cli certify against");
    table.add("    openssl ca -batch -notext (median wall time of " + std::to_string(o.runs) +
              " alternating runs; cpu = user + system)");
    table.add(std::string("    N          krandle ms   openssl ms   ratio   goal <= 1.0   ") +
              "krandle cpu   openssl cpu" + (nosync ? "   krandle, no fsync" : ""));
    for (long n : o.sizes) {
        // Each size gets its own directory, removed once that size's line is printed.
        const std::string work = o.work + "/p1-n" + std::to_string(n);
        copy_current(data, n, work);
        const std::string ca = work + "/ca.ca";
        const std::string ossl_dir = work + "/openssl";
        std::vector<double> krandle, openssl, krandle_cpu, openssl_cpu, unsynced;
        // Runs 0 to o.runs each take a different request, data.request(r), so no request is issued
        // twice into the same copy.
        for (int r = 0; r <= o.runs; ++r) {  // run 0 warms the caches and is not counted
            const std::string req = data.request(r);
            const std::string tag = std::to_string(r);
            // The order matters: index 5 holds the --out path, which the unsynced run below
            // replaces by position.
            const std::vector<std::string> certify = {o.cli,    "certify",
                                                      ca,       req,
                                                      "--out",  work + "/krandle-" + tag + ".crt",
                                                      "--pass", std::string("pass:") + kCaPassword};
            auto run_krandle = [&] {
                ProcessRun run = run_process(certify, work);
                check_run(run, "krandle-cli certify");
                if (r > 0) {
                    krandle.push_back(run.wall_ms);
                    krandle_cpu.push_back(run.cpu_ms);
                }
            };
            auto run_openssl = [&] {
                // `openssl ca` runs inside the openssl directory of the copy, because its -config
                // path and the configuration's paths are relative to it.
                ProcessRun run =
                    run_process({o.openssl, "ca", "-config", "openssl.cnf", "-batch", "-notext",
                                 "-in", req, "-out", ossl_dir + "/openssl-" + tag + ".crt"},
                                ossl_dir);
                check_run(run, "openssl ca");
                if (r > 0) {
                    openssl.push_back(run.wall_ms);
                    openssl_cpu.push_back(run.cpu_ms);
                }
            };
            // Alternate which goes first, so neither always meets a warmer machine.
            if (r % 2) {
                run_openssl();
                run_krandle();
            } else {
                run_krandle();
                run_openssl();
            }
            if (nosync) {
                // For information only: the same command with fsync and fdatasync made
                // empty, under a name of its own.
                std::vector<std::string> args = certify;
                // Index 5 is the --out value in the layout of certify above, and it must follow
                // any reordering of that vector.
                args[5] = work + "/unsynced-" + tag + ".crt";
                args.push_back("--cn");
                args.push_back("Bench Request " + tag + " unsynced");
                // LD_PRELOAD is added to the inherited environment only for this child.
                ProcessRun run = run_process(args, work, {"LD_PRELOAD=" + o.nosync});
                check_run(run, "krandle-cli certify without fsync");
                if (r > 0) unsynced.push_back(run.wall_ms);
            }
        }
        // Example: a krandle median of 40 ms against an openssl median of 50 ms gives a ratio of
        // 0.80, which meets the goal of at most 1.0.
        double k = median(krandle), s = median(openssl), ratio = k / s;
        char line[200];
        std::snprintf(line, sizeof line,
                      "    %-10ld %10.1f   %10.1f   %5.2f   %-11s   %11.1f   %11.1f", n, k, s,
                      ratio, verdict(ratio <= 1.0), median(krandle_cpu), median(openssl_cpu));
        std::string text = line;
        if (nosync) {
            // The unsynced median is shown with its ratio to openssl's median in brackets.
            std::snprintf(line, sizeof line, "   %8.1f (%.2f)", median(unsynced),
                          median(unsynced) / s);
            text += line;
        }
        table.add(text);
        // Only the krandle-to-openssl ratio counts toward the goal. The no-fsync column is never
        // judged.
        table.goal(ratio <= 1.0);
        std::error_code ec;
        fs::remove_all(work, ec);
    }
}

// --- P2: issuing inside one open document, as the GUI does.

// The CPU time of this process so far.
double process_cpu_ms() {
    // Counts the CPU time of all threads of this process. Example: 2 s and 500000000 ns give 2000
    // + 500 = 2500 ms.
    struct timespec ts {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

struct Timing {
    double wall = 0, cpu = 0;
};

// Certifies request `req` the way the certify-user command does after its wizard:
// read and show the request, fill the pages, check them, issue and record.
Timing certify_in_document(CaDocument& doc, const std::string& req, const std::string& out) {
    // The timing covers reading the request file, the page checks, signing and recording.
    const double start = now_ms(), start_cpu = process_cpu_ms();
    CertifyRequest values;
    ossl::X509ReqPtr request;
    // certify_initial returns 1 on success and fills both values and the parsed request.
    require(certify_initial(doc, req, values, &request) == 1, "cannot read " + req);
    values.outputFile = out;
    // A non-empty result from certify_check means the pages refused the values.
    require(!certify_check(values), "the certify pages refused " + req);
    require(user_certify(doc, request.get(), values) == 1,
            "certify failed: " + std::string(sink_text(doc.errors())) + library_errors_take());
    return {now_ms() - start, process_cpu_ms() - start_cpu};
}

void measure_p2(const Options& o, const Dataset& data, Table& table) {
    // With a single --sizes value, both sides use the same size.
    const long small = o.sizes.front(), large = o.sizes.back();
    table.add("P2  certify one request inside an open document (request reading and signing");
    table.add("    included): time at " + std::to_string(large) + " records against " +
              std::to_string(small) + " (median of " + std::to_string(o.runs) +
              "); the growth is judged on");
    table.add("    CPU time: the wall time is mostly the disk syncs, whose wait varies with");
    table.add("    other load on the machine whatever the number of records");
    // Each side keeps its CaDocument open across all runs, so every issue after the first works on
    // an already open document.
    struct Side {
        long n;
        std::string work;
        CaDocument doc;
        std::vector<double> wall, cpu;
        Timing first;
    };
    Side sides[2];
    sides[0].n = small;
    sides[1].n = large;
    for (Side& s : sides) {
        s.work = o.work + "/p2-n" + std::to_string(s.n);
        copy_current(data, s.n, s.work);
        // The copy is opened once with the benchmark CA's password, before any timing.
        require(ca_read(s.doc, s.work + "/ca.ca", kCaPassword) == 1, "cannot open " + s.work);
        // The first issue after opening also reads every record once (see P2 in
        // docs/performance.md); it is shown apart.
        s.first = certify_in_document(s.doc, data.request(0), s.work + "/first.crt");
    }
    for (int r = 1; r <= o.runs; ++r) {
        for (int k = 0; k < 2; ++k) {
            // Example: run 1 issues on side 1 then side 0, run 2 on side 0 then side 1, so the
            // first slot alternates between the sizes.
            Side& s = sides[(r + k) % 2];
            Timing t = certify_in_document(s.doc, data.request(r),
                                           s.work + "/run-" + std::to_string(r) + ".crt");
            s.wall.push_back(t.wall);
            s.cpu.push_back(t.cpu);
        }
    }
    table.add("    N          ms per issue   cpu ms per issue   first issue after opening ms");
    for (Side& s : sides) {
        char line[160];
        std::snprintf(line, sizeof line, "    %-10ld %12.2f   %16.2f   %12.1f", s.n, median(s.wall),
                      median(s.cpu), s.first.wall);
        table.add(line);
    }
    // The goal is judged on CPU time, and the wall ratio is printed only for information.
    const double ratio = median(sides[1].cpu) / median(sides[0].cpu);
    const double wall_ratio = median(sides[1].wall) / median(sides[0].wall);
    table.add("    cpu time ratio " + fmt("%.2f", ratio) + " (wall " + fmt("%.2f", wall_ratio) +
              ")   goal <= 1.5   " + verdict(ratio <= 1.5));
    table.goal(ratio <= 1.5);
    for (Side& s : sides) {
        // The open documents are discarded before their files are removed.
        ca_discard(s.doc);
        std::error_code ec;
        fs::remove_all(s.work, ec);
    }
}

// --- P3: the secure file against Triple-DES alone.

// A configuration whose text is about `bytes` long: entries that look like stored
// certificates (long hexadecimal values) in a few sections.
ConfigPtr make_configuration(size_t bytes) {
    // Each entry holds 500 random bytes as 1000 hexadecimal characters. Example: with the name
    // "object_000000" of 13 characters, the estimate grows by 13 + 2 + 1000 = 1015 per entry, so 1
    // MiB (1048576) takes 1034 entries.
    ConfigPtr conf = CONF_new();
    std::vector<unsigned char> raw(500);
    size_t size = 0;
    for (int i = 0; size < bytes; ++i) {
        RAND_bytes(raw.data(), static_cast<int>(raw.size()));
        std::string value = hex_encode(raw.data(), raw.size());
        char name[32];
        std::snprintf(name, sizeof name, "object_%06d", i);
        // The entries rotate over three sections: i = 0 goes to roots, 1 to certs, 2 to keys, 3 to
        // roots again.
        const char* section = i % 3 == 0 ? "roots" : i % 3 == 1 ? "certs" : "keys";
        PUT_STRING(conf.get(), section, name, value.c_str());
        // This is an estimate that stops the loop. The row prints the real length of the saved
        // text.
        size += std::strlen(name) + 2 + value.size();
    }
    return conf;
}

// Encrypts then decrypts text with DES-EDE3-CBC through the EVP interface; returns
// the milliseconds taken.
double triple_des_round_trip(const std::string& text) {
    // DES-EDE3 takes three 8-byte keys, 24 bytes in all, and CBC needs an 8-byte IV.
    unsigned char key[24], iv[8];
    RAND_bytes(key, sizeof key);
    RAND_bytes(iv, sizeof iv);
    // Extra room for CBC padding, which adds up to one 8-byte block.
    std::string cipher(text.size() + 16, '\0'), plain(text.size() + 16, '\0');
    // The clock starts before the context is made, so setup cost is counted on this side too.
    const double start = now_ms();
    ossl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int n1 = 0, n2 = 0, m1 = 0, m2 = 0;
    auto* c = reinterpret_cast<unsigned char*>(cipher.data());
    auto* p = reinterpret_cast<unsigned char*>(plain.data());
    // The && chain stops at the first failing call, and ok is then false.
    bool ok =
        EVP_EncryptInit_ex(ctx.get(), EVP_des_ede3_cbc(), nullptr, key, iv) &&
        EVP_EncryptUpdate(ctx.get(), c, &n1, reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size())) &&
        EVP_EncryptFinal_ex(ctx.get(), c + n1, &n2) &&
        EVP_DecryptInit_ex(ctx.get(), EVP_des_ede3_cbc(), nullptr, key, iv) &&
        EVP_DecryptUpdate(ctx.get(), p, &m1, c, n1 + n2) &&
        EVP_DecryptFinal_ex(ctx.get(), p + m1, &m2);
    const double took = now_ms() - start;
    // The decrypted bytes must match the input in length and content, or the measurement is
    // rejected.
    require(ok && size_t(m1 + m2) == text.size() && std::memcmp(p, text.data(), text.size()) == 0,
            "Triple-DES round trip failed");
    return took;
}

// Writes conf to path and reads it back; the wall time, and in *cpu the CPU time.
double secure_round_trip(Configuration& conf, const std::string& path, double* cpu) {
    ErrorSink errors;
    const double start = now_ms(), start_cpu = process_cpu_ms();
    // Argument 1 writes conf to path, and the call with 0 and a null configuration reads it back,
    // both with the des3 cipher and md5 digest names.
    Configuration* written = secure_config_rw(&conf, 1, path, kCaPassword, "des3", "md5", &errors);
    // The configuration read back belongs to this function and is deleted below.
    Configuration* read = secure_config_rw(nullptr, 0, path, kCaPassword, "des3", "md5", &errors);
    const double took = now_ms() - start;
    *cpu = process_cpu_ms() - start_cpu;
    require(written && read, "secure file round trip failed: " + errors.text);
    delete read;
    return took;
}

void measure_p3(const Options& o, Table& table) {
    table.add("P3  secure_config_rw write then read, against DES-EDE3-CBC encryption then");
    table.add("    decryption of the same bytes through EVP (median of " + std::to_string(o.runs) +
              ")");
    table.add(
        "    size     text bytes   secure file ms   Triple-DES ms   ratio   goal <= 1.2"
        "   secure file cpu ms");
    // P3 needs only the work directory, not a prepared dataset.
    fs::create_directories(o.work);
    // Two sizes, 1 MiB and 8 MiB, independent of --sizes: mib << 20 gives 1048576 and 8388608
    // bytes.
    for (size_t mib : {1, 8}) {
        ConfigPtr conf = make_configuration(mib << 20);
        // This text is what Triple-DES encrypts, and its length is shown in the row.
        const std::string text = CONF_save(*conf);
        // Every run writes to the same path and overwrites the previous file.
        const std::string path = o.work + "/p3.ca";
        std::vector<double> secure, secure_cpu, cipher;
        for (int r = 0; r <= o.runs; ++r) {
            double a, b, a_cpu;
            // Odd runs start with Triple-DES and even runs with the secure file, as in P1. Run 0
            // is not counted.
            if (r % 2) {
                b = triple_des_round_trip(text);
                a = secure_round_trip(*conf, path, &a_cpu);
            } else {
                a = secure_round_trip(*conf, path, &a_cpu);
                b = triple_des_round_trip(text);
            }
            if (r > 0) {
                secure.push_back(a);
                secure_cpu.push_back(a_cpu);
                cipher.push_back(b);
            }
        }
        // Example: a secure-file median of 60 ms against a Triple-DES median of 55 ms gives about
        // 1.09, which meets the goal of at most 1.2.
        double s = median(secure), c = median(cipher), ratio = s / c;
        char line[200];
        std::snprintf(line, sizeof line,
                      "    %zu MiB    %10zu   %14.1f   %13.1f   %5.2f   %-11s   %18.1f", mib,
                      text.size(), s, c, ratio, verdict(ratio <= 1.2), median(secure_cpu));
        table.add(line);
        table.goal(ratio <= 1.2);
        std::error_code ec;
        fs::remove(path, ec);
    }
}

// --- P4: the list, in a fresh process each time so its peak memory is its own.

int list_rows_child(const std::string& database) {
    // The child side of P4, reached through main's list-rows dispatch. It prints one line of
    // results and returns its exit code.
    CertDatabase db;
    if (db_open(db, database) != 0) {
        std::cerr << "cannot open " << database << "\n";
        return 1;
    }
    // Only making the rows is timed. Opening the database is left out.
    const double start = now_ms(), start_cpu = process_cpu_ms();
    std::vector<CertListRow> rows = cert_list_rows(db);
    const double took = now_ms() - start, took_cpu = process_cpu_ms() - start_cpu;
    size_t filled = 0;
    // A row counts as filled only when its cells 1, 2 and 3 are all non-empty.
    for (const CertListRow& row : rows)
        if (!row.cells[1].empty() && !row.cells[2].empty() && !row.cells[3].empty()) ++filled;
    // The peak of this process alone: what the kernel reports to a parent that
    // started it with vfork can include the parent's own peak.
    long peak_kb = 0;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) peak_kb = std::atol(line.c_str() + 6);
    // Five fields: wall ms, CPU ms, row count, filled count and peak kB, in the order measure_p4's
    // sscanf reads them.
    std::printf("%.3f %.3f %zu %zu %ld\n", took, took_cpu, rows.size(), filled, peak_kb);
    return 0;
}

void measure_p4(const Options& o, const Dataset& data, Table& table) {
    // Only sizes of at least 10000 are compared. Example: with the defaults 10, 10000 and 100000,
    // the sides are 10000 and 100000.
    std::vector<long> sizes;
    for (long n : o.sizes)
        if (n >= 10000) sizes.push_back(n);
    // Example: with --sizes 10,10000 only one size reaches 10000, so the sides fall back to 10 and
    // 10000.
    if (sizes.size() < 2) sizes = {o.sizes.front(), o.sizes.back()};
    const long small = sizes.front(), large = sizes.back();
    table.add("P4  the list: every row's texts of N records, and the peak memory of the");
    table.add("    process that makes them (median of " + std::to_string(o.runs) +
              "); the growth is judged on CPU time,");
    table.add("    which other load on the machine disturbs less than wall time");
    table.add("    N          rows ms   rows cpu ms    peak MB");
    struct Side {
        long n;
        std::string work;
        std::vector<double> times, cpu, memory;
        double ms = 0, cpu_ms = 0, mb = 0;
    };
    Side sides[2];
    sides[0].n = small;
    sides[1].n = large;
    for (Side& side : sides) {
        side.work = o.work + "/p4-n" + std::to_string(side.n);
        copy_tree(data.size_dir(side.n), side.work);
    }
    auto run_list = [&](Side& side, bool counted) {
        // Runs this same executable in list-rows mode, so each measurement gets its own process
        // and its own peak memory.
        ProcessRun run =
            run_process({self_path(), "list-rows", side.work + "/ca.ca.db"}, side.work);
        check_run(run, "list-rows");
        double ms = 0, cpu = 0;
        size_t rows = 0, filled = 0;
        long peak_kb = 0;
        // All five numbers must parse, or the child's whole output goes into the error.
        require(std::sscanf(run.output.c_str(), "%lf %lf %zu %zu %ld", &ms, &cpu, &rows, &filled,
                            &peak_kb) == 5,
                "list-rows said: " + run.output);
        // Every record must give one row, and every row must be filled.
        require(
            rows == size_t(side.n) && filled == size_t(side.n),
            "list-rows made " + std::to_string(filled) + " full rows of " + std::to_string(side.n));
        if (counted) {
            side.times.push_back(ms);
            side.cpu.push_back(cpu);
            // The peak is kept in MB: 204800 kB becomes 200.0.
            side.memory.push_back(peak_kb / 1024.0);
        }
    };
    // Alternating, so that a busier stretch of the machine meets both sizes.
    for (int r = 0; r <= o.runs; ++r) {  // run 0 warms the caches and is not counted
        // Example: run 0 lists the small side then the large one, run 1 the large then the small.
        run_list(sides[r % 2], r > 0);
        run_list(sides[1 - r % 2], r > 0);
    }
    for (Side& side : sides) {
        side.ms = median(side.times);
        side.cpu_ms = median(side.cpu);
        side.mb = median(side.memory);
        char line[160];
        std::snprintf(line, sizeof line, "    %-10ld %8.1f   %11.1f   %8.1f", side.n, side.ms,
                      side.cpu_ms, side.mb);
        table.add(line);
        std::error_code ec;
        fs::remove_all(side.work, ec);
    }
    // Example: sides of 10000 and 20000 give 11 * 2 / 10 = 2.2 as the limit for both the CPU and
    // memory ratios.
    const double limit = 11.0 * double(large) / double(small) / 10.0;  // 11x for 10x records
    const double time_ratio = sides[1].cpu_ms / sides[0].cpu_ms;
    const double wall_ratio = sides[1].ms / sides[0].ms;
    const double memory_ratio = sides[1].mb / sides[0].mb;
    const bool time_ok = time_ratio <= limit, memory_ok = memory_ratio <= limit;
    // The 200 MB cap is judged only when the large side has at least 100000 records. Smaller runs
    // always pass it.
    const bool cap_ok = large < 100000 || sides[1].mb < 200;
    table.add("    cpu time ratio " + fmt("%.2f", time_ratio) + " (wall " +
              fmt("%.2f", wall_ratio) + "), memory ratio " + fmt("%.2f", memory_ratio) +
              "   goal <= " + fmt("%.1f", limit) + "   " + verdict(time_ok && memory_ok));
    table.add("    peak memory at " + std::to_string(large) + ": " + fmt("%.1f", sides[1].mb) +
              " MB   goal < 200 MB   " + verdict(cap_ok));
    table.goal(time_ok && memory_ok && cap_ok);
}

// --- P5 and P6: the batch commands against one process per item.

// The sizes the batch parts work on, whatever --sizes says.
constexpr long kBatchCertifySize = 10000;
constexpr long kBatchUserSize = 10;
constexpr int kBatchUsers = 64;
constexpr const char* kUserPassword = "bench-user-password";

// Each round of P5 and P6 is long (a thousand `openssl ca` runs, or 64 RSA keys of
// 2048 bits on each side), so they count at most this many rounds.
int batch_rounds(const Options& o) {
    // Example: the default --runs 7 gives 3 rounds, and --runs 2 gives 2.
    return std::min(o.runs, 3);
}

// Counts entries directly in dir whose extension, including its dot, equals the argument, for
// example ".crt". Subdirectories are not searched.
size_t count_files(const std::string& dir, const std::string& extension) {
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().extension() == extension) ++n;
    return n;
}

struct BatchSide {
    std::vector<double> wall, cpu;  // a round's total, ms
};

// Every round's wall time and, in brackets, CPU time, in seconds.
std::string rounds_text(const BatchSide& side) {
    std::string text;
    // Example: two rounds give "1.23 (0.45), 2.00 (0.50)".
    for (size_t i = 0; i < side.wall.size(); ++i)
        text += (i ? ", " : "") + fmt("%.2f", side.wall[i] / 1e3) + " (" +
                fmt("%.2f", side.cpu[i] / 1e3) + ")";
    return text;
}

// Certifies the first `count` batch requests in a fresh copy of the 10,000-record data:
// Krandle with one command, openssl with one `openssl ca` per request. Adds the totals
// to the sides when `counted`.
void p5_round(const Options& o, const Dataset& data, int count, bool krandle_first,
              BatchSide* krandle, BatchSide* openssl) {
    // Both sides share one fresh copy: Krandle writes into out, and openssl uses its own directory
    // and index inside the copy.
    const std::string work = o.work + "/p5";
    copy_current(data, kBatchCertifySize, work);
    const std::string out = work + "/out", ossl_dir = work + "/openssl";
    fs::create_directories(out);
    fs::create_directories(ossl_dir + "/out");
    auto run_krandle = [&] {
        // A single process receives every request as an argument, followed by the output directory
        // and password.
        std::vector<std::string> args = {o.cli, "certify", work + "/ca.ca"};
        for (int i = 0; i < count; ++i) args.push_back(data.batch_request(i));
        args.insert(args.end(), {"--out-dir", out, "--pass", std::string("pass:") + kCaPassword});
        ProcessRun run = run_process(args, work);
        check_run(run, "krandle-cli certify (batch)");
        // The round is rejected unless exactly count certificates were written.
        require(count_files(out, ".crt") == size_t(count),
                "krandle-cli certify wrote " + std::to_string(count_files(out, ".crt")) +
                    " certificates of " + std::to_string(count));
        // Warm-up rounds pass null sides, so they run but record nothing.
        if (krandle) {
            krandle->wall.push_back(run.wall_ms);
            krandle->cpu.push_back(run.cpu_ms);
        }
    };
    auto run_openssl = [&] {
        double wall = 0, cpu = 0;
        // Here the cost is the sum over one `openssl ca` process per request, each with its own
        // wall and CPU time.
        for (int i = 0; i < count; ++i) {
            const std::string req = data.batch_request(i);
            ProcessRun run = run_process(
                {o.openssl, "ca", "-config", "openssl.cnf", "-batch", "-notext", "-in", req, "-out",
                 ossl_dir + "/out/" + fs::path(req).stem().string() + ".crt"},
                ossl_dir);
            check_run(run, "openssl ca");
            wall += run.wall_ms;
            cpu += run.cpu_ms;
        }
        if (openssl) {
            openssl->wall.push_back(wall);
            openssl->cpu.push_back(cpu);
        }
    };
    if (krandle_first) {
        run_krandle();
        run_openssl();
    } else {
        run_openssl();
        run_krandle();
    }
    std::error_code ec;
    fs::remove_all(work, ec);
}

void measure_p5(const Options& o, const Dataset& data, Table& table) {
    const int rounds = batch_rounds(o), n = kBatchRequestCount;
    table.add("P5  certify " + std::to_string(n) + " requests into a CA of " +
              std::to_string(kBatchCertifySize) + " records: one krandle-cli certify with");
    table.add("    every request and --out-dir, against openssl ca -batch -notext run once per");
    table.add("    request on an index of the same size (median of " + std::to_string(rounds) +
              " rounds, each on fresh copies,");
    table.add("    the sides in turn; ms per certificate; cpu = user + system)");
    // The warm-up: a few requests on each side, not counted.
    p5_round(o, data, 8, true, nullptr, nullptr);
    BatchSide krandle, openssl;
    // Counted rounds alternate: round 0 runs openssl first, round 1 runs Krandle first, and so on.
    for (int r = 0; r < rounds; ++r) p5_round(o, data, n, r % 2 == 1, &krandle, &openssl);
    // Round totals are turned into milliseconds per certificate by dividing the median round by n.
    const double k = median(krandle.wall) / n, s = median(openssl.wall) / n, ratio = k / s;
    table.add("    krandle ms   openssl ms   ratio   goal <= 0.2   krandle cpu   openssl cpu");
    char line[200];
    std::snprintf(line, sizeof line, "    %10.2f   %10.2f   %5.2f   %-11s   %11.2f   %11.2f", k, s,
                  ratio, verdict(ratio <= 0.2), median(krandle.cpu) / n, median(openssl.cpu) / n);
    table.add(line);
    table.add("    each round, s (cpu s): krandle " + rounds_text(krandle));
    table.add("                           openssl " + rounds_text(openssl));
    table.goal(ratio <= 0.2);
}

// Writes the batch file of P6: the users' common names (quoted, as a spreadsheet
// writes them), their password and their files' names.
void write_users_csv(const std::string& path) {
    std::ofstream out(path);
    out << "common,password,file\n";
    for (int i = 0; i < kBatchUsers; ++i) {
        char line[128];
        // Example: i = 7 gives a line starting with "Batch User 07" in quotes and ending in
        // user-07.telvo.
        std::snprintf(line, sizeof line, "\"Batch User %02d\",%s,user-%02d.telvo\n", i,
                      kUserPassword, i);
        out << line;
    }
    require(bool(out), "cannot write " + path);
}

// Creates `count` users in fresh copies of the small CA: Krandle's batch command
// once, and the single command once per user. Adds the totals to the sides when given.
void p6_round(const Options& o, const Dataset& data, int count, bool batch_first, BatchSide* batch,
              BatchSide* single) {
    // Each side gets its own fresh copy of the 10-record CA, so neither sees the users the other
    // created.
    const std::string batch_work = o.work + "/p6-batch", single_work = o.work + "/p6-single";
    copy_current(data, kBatchUserSize, batch_work);
    copy_current(data, kBatchUserSize, single_work);
    fs::create_directories(batch_work + "/out");
    fs::create_directories(single_work + "/out");
    const std::string pass = std::string("pass:") + kCaPassword, bits = "2048";
    std::string csv = o.work + "/p6-users.csv";
    write_users_csv(csv);
    // Example: count = 2 takes the header and two user lines, since i runs from 0 to 2.
    if (count < kBatchUsers) {
        // The warm-up takes the first lines only.
        std::ifstream in(csv);
        std::string text, line;
        for (int i = 0; i <= count && std::getline(in, line); ++i) text += line + "\n";
        csv = o.work + "/p6-warm-up.csv";
        // From here on csv names the shortened file, and the batch command reads that one.
        std::ofstream(csv) << text;
    }
    auto run_batch = [&] {
        ProcessRun run =
            run_process({o.cli, "create-user", batch_work + "/ca.ca", "--batch", csv, "--out-dir",
                         batch_work + "/out", "--pass", pass, "--bits", bits},
                        batch_work);
        check_run(run, "krandle-cli create-user --batch");
        // The batch must write exactly count user files.
        require(count_files(batch_work + "/out", ".telvo") == size_t(count),
                "krandle-cli create-user --batch wrote " +
                    std::to_string(count_files(batch_work + "/out", ".telvo")) + " files of " +
                    std::to_string(count));
        if (batch) {
            batch->wall.push_back(run.wall_ms);
            batch->cpu.push_back(run.cpu_ms);
        }
    };
    auto run_single = [&] {
        double wall = 0, cpu = 0;
        for (int i = 0; i < count; ++i) {
            char name[32], file[32];
            // The names and file names match the CSV's, so both sides create the same users.
            std::snprintf(name, sizeof name, "Batch User %02d", i);
            std::snprintf(file, sizeof file, "user-%02d.telvo", i);
            // The single command gets the user password on its command line with a pass: prefix,
            // while the batch reads it from the CSV.
            ProcessRun run = run_process(
                {o.cli, "create-user", single_work + "/ca.ca", "--out",
                 single_work + "/out/" + file, "--user-pass", std::string("pass:") + kUserPassword,
                 "--cn", name, "--bits", bits, "--pass", pass},
                single_work);
            check_run(run, "krandle-cli create-user");
            wall += run.wall_ms;
            cpu += run.cpu_ms;
        }
        if (single) {
            single->wall.push_back(wall);
            single->cpu.push_back(cpu);
        }
    };
    if (batch_first) {
        run_batch();
        run_single();
    } else {
        run_single();
        run_batch();
    }
    std::error_code ec;
    fs::remove_all(batch_work, ec);
    fs::remove_all(single_work, ec);
    // Both CSV files are removed. The error code absorbs the case where the warm-up file was never
    // written.
    fs::remove(o.work + "/p6-users.csv", ec);
    fs::remove(o.work + "/p6-warm-up.csv", ec);
}

void measure_p6(const Options& o, const Dataset& data, Table& table) {
    const int rounds = batch_rounds(o), n = kBatchUsers;
    // The standard allows 0 here when the count cannot be determined, and it is printed as it is.
    const unsigned cores = std::thread::hardware_concurrency();
    table.add("P6  create " + std::to_string(n) + " users with 2048-bit keys in a CA of " +
              std::to_string(kBatchUserSize) + " records: one krandle-cli create-user --batch");
    table.add("    against " + std::to_string(n) +
              " runs of krandle-cli create-user, one user each (median of " +
              std::to_string(rounds) + " rounds, each");
    table.add("    on fresh copies, the sides in turn; " + std::to_string(cores) +
              " cores). RSA key generation time varies a lot");
    table.add("    from key to key: the CPU time and every round are shown too");
    // The warm-up creates 2 users on each side, batch first.
    p6_round(o, data, 2, true, nullptr, nullptr);  // the warm-up, not counted
    BatchSide batch, single;
    for (int r = 0; r < rounds; ++r) p6_round(o, data, n, r % 2 == 1, &batch, &single);
    // The ratio compares round totals. Example: a 20 s batch against 50 s one at a time gives
    // 0.40, which meets the goal of at most 0.6.
    const double b = median(batch.wall), s = median(single.wall), ratio = b / s;
    table.add(
        "    batch s   one at a time s   ratio   goal <= 0.6   batch cpu s   one at a time cpu s");
    char line[240];
    std::snprintf(line, sizeof line, "    %7.2f   %15.2f   %5.2f   %-11s   %11.2f   %19.2f",
                  b / 1e3, s / 1e3, ratio, verdict(ratio <= 0.6), median(batch.cpu) / 1e3,
                  median(single.cpu) / 1e3);
    table.add(line);
    table.add("    each round, s (cpu s): batch " + rounds_text(batch));
    table.add("                           one at a time " + rounds_text(single));
    table.goal(ratio <= 0.6);
}

// --- P7: finding certificates in the list of the largest CA, against the plain list.

void measure_p7(const Options& o, const Dataset& data, Table& table) {
    // P7 uses only the largest size.
    const long n = o.sizes.back();
    const std::string work = o.work + "/p7-n" + std::to_string(n);
    copy_current(data, n, work);
    const std::vector<std::string> list = {o.cli, "list", work + "/ca.ca", "--pass",
                                           std::string("pass:") + kCaPassword};
    struct Command {
        const char* label;
        std::vector<std::string> args;
        std::vector<double> times;
    };
    // A name that only one row has, a text that every row has (every byte of every
    // row compared and every row printed), and an expiry filter. The data's
    // certificates are all valid for a year, so the expiry finds none of them unless
    // the data is older than eleven months.
    std::vector<Command> commands = {
        {"list", {}, {}},
        {"list --match 'user 000042'", {"--match", "user 000042"}, {}},
        {"list --match 'BENCH FIRM'", {"--match", "BENCH FIRM"}, {}},
        {"list --expiring 30", {"--expiring", "30"}, {}},
    };
    table.add("P7  finding certificates: krandle-cli list with --match or --expiring against");
    table.add("    the plain list of the same CA of " + std::to_string(n) +
              " records (median wall time of " + std::to_string(o.runs) +
              " runs, the commands in turn)");
    table.add("    command                        ms      rows   ratio   goal <= 1.2");
    // Each command's row count is taken from its latest run and compared against the others.
    std::vector<size_t> rows(commands.size(), 0);
    for (int r = 0; r <= o.runs; ++r) {  // run 0 warms the caches and is not counted
        // Each round starts with another command, so none always meets a warmer machine.
        for (size_t k = 0; k < commands.size(); ++k) {
            // Example with four commands: run 1 goes 1, 2, 3, 0, and run 2 goes 2, 3, 0, 1.
            const size_t i = (k + r) % commands.size();
            Command& c = commands[i];
            std::vector<std::string> args = list;
            args.insert(args.end(), c.args.begin(), c.args.end());
            ProcessRun run = run_process(args, work);
            check_run(run, c.label);
            // The first output line is a header, so N rows give N + 1 newlines.
            rows[i] = std::count(run.output.begin(), run.output.end(), '\n') - 1;  // header
            if (r > 0) c.times.push_back(run.wall_ms);
        }
    }
    // The plain list must show every record, or the base of every ratio is in doubt.
    require(rows[0] == size_t(n), "the plain list showed " + std::to_string(rows[0]) + " rows");
    const double plain = median(commands[0].times);
    bool met = true;
    for (size_t i = 0; i < commands.size(); ++i) {
        const double ms = median(commands[i].times), ratio = ms / plain;
        // The plain list is the base and is never judged against itself.
        const bool ok = i == 0 || ratio <= 1.2;
        met = met && ok;
        char line[200];
        std::snprintf(line, sizeof line, "    %-28s %8.1f   %7zu   %5.2f   %s", commands[i].label,
                      ms, rows[i], ratio, i == 0 ? "(the base)" : verdict(ok));
        table.add(line);
    }
    table.goal(met);
    std::error_code ec;
    fs::remove_all(work, ec);
}

// --- P9 to P11: the lifecycle commands on the largest CA, one in ten revoked.

// Revokes every tenth serial of the CA in work (through the core, once) and marks the
// same serials revoked in the `openssl ca` index beside it; the serials revoked.
std::vector<int32_t> revoke_tenth(const std::string& work, long n) {
    // Serials 0, 10, 20, and so on: 100000 records give 10000 serials.
    std::vector<int32_t> serials;
    for (long i = 0; i < n; i += 10) serials.push_back(static_cast<int32_t>(i));
    CaDocument doc;
    require(ca_read(doc, work + "/ca.ca", kCaPassword) == 1, "cannot open the CA");
    // All serials are revoked through one open document and saved once by ca_write.
    require(cert_revoke(doc, serials, RevokeReason::kKeyCompromise) == 1,
            std::string("cannot revoke: ") + std::string(sink_text(doc.errors())));
    require(ca_write(doc) == 1, "cannot save the CA");
    const std::string dir = work + "/openssl";
    std::ifstream in(dir + "/index.txt");
    std::string index, line;
    // Every tenth line of index.txt whose status is V is rewritten. Lines with other statuses stay
    // as they are.
    for (long i = 0; std::getline(in, line); ++i) {
        // V <tab> not-after <tab> <tab> serial ... becomes R with its revocation time.
        if (i % 10 == 0 && line.rfind("V\t", 0) == 0) {
            const size_t empty = line.find("\t\t");
            // For "V\tA\t\tS..." the empty field sits at the first "\t\t". The line becomes
            // "R\tA\t<time>,keyCompromise\tS...", with the rest of the line kept from the second
            // tab on.
            line = "R" + line.substr(1, empty - 1) + "\t261213120000Z,keyCompromise" +
                   line.substr(empty + 1);
        }
        index += line + "\n";
    }
    // The whole file is rewritten from the collected text.
    std::ofstream(dir + "/index.txt") << index;
    std::string cnf;
    {
        std::ifstream c(dir + "/openssl.cnf");
        std::stringstream s;
        s << c.rdbuf();
        cnf = s.str();
    }
    // The CRL settings are inserted right after this section opening, which the dataset's
    // openssl.cnf must contain.
    const std::string anchor = "[ bench ]\ndir = .\n";
    cnf.insert(cnf.find(anchor) + anchor.size(),
               "crlnumber = $dir/crlnumber\ndefault_crl_days = 30\n");
    std::ofstream(dir + "/openssl.cnf") << cnf;
    // `openssl ca -gencrl` reads and advances this counter file.
    std::ofstream(dir + "/crlnumber") << "01\n";
    return serials;
}

// Runs a against b alternately, runs + 1 times, the first of each not counted; their
// median wall times.
std::pair<double, double> alternate(int runs, const std::function<double(int)>& a,
                                    const std::function<double(int)>& b) {
    // Example with runs = 2: run 0 (uncounted) calls a then b, run 1 calls b then a, and run 2
    // calls a then b.
    std::vector<double> ta, tb;
    for (int r = 0; r <= runs; ++r) {
        double x, y;
        if (r % 2) {
            y = b(r);
            x = a(r);
        } else {
            x = a(r);
            y = b(r);
        }
        if (r > 0) {
            ta.push_back(x);
            tb.push_back(y);
        }
    }
    return {median(ta), median(tb)};
}

void measure_lifecycle(const Options& o, const Dataset& data, Table& table) {
    const long n = o.sizes.back();
    const std::string work = o.work + "/lifecycle-n" + std::to_string(n);
    copy_tree(data.size_dir(n), work);
    const std::string ca = work + "/ca.ca";
    const std::string pass = std::string("pass:") + kCaPassword;
    // Revoking writes the CA, so the index is made current only after it.
    const std::vector<int32_t> revoked = revoke_tenth(work, n);
    // P11's readers would otherwise rebuild a stale index on every run.
    dataset_index_current(work + "/ca.ca.db");
    // Any exit code other than 0 throws through check_run, and otherwise the wall time is
    // returned.
    auto timed = [&](const std::vector<std::string>& args, const std::string& cwd,
                     const std::string& what) {
        ProcessRun run = run_process(args, cwd);
        check_run(run, what);
        return run.wall_ms;
    };
    // The part's title, the column heads and the one line of results with its verdict.
    auto report = [&](const std::string& title, const char* heads, double a, double b) {
        table.add(title);
        table.add(std::string("    ") + heads + "   ratio   goal <= 1.0");
        char line[200];
        // The printed ratio is a / b, and the goal is a / b at most 1.0.
        std::snprintf(line, sizeof line, "    %10.1f   %10.1f   %5.2f   %s", a, b, a / b,
                      verdict(a / b <= 1.0));
        table.add(line);
        table.goal(a / b <= 1.0);
    };

    if (wanted(o, "P9")) {
        auto [k, s] = alternate(
            o.runs,
            [&](int) {
                // Every run writes the same output file, and --force is passed to the crl command
                // each time.
                return timed(
                    {o.cli, "crl", ca, "--out", work + "/krandle.crl", "--force", "--pass", pass},
                    work, "krandle-cli crl");
            },
            [&](int) {
                // openssl runs in the copy's openssl directory, whose configuration and index
                // revoke_tenth has just updated.
                return timed({o.openssl, "ca", "-config", "openssl.cnf", "-gencrl", "-md", "sha256",
                              "-out", "openssl.crl"},
                             work + "/openssl", "openssl ca -gencrl");
            });
        report("P9  the revocation list of " + std::to_string(n) + " records, " +
                   std::to_string(revoked.size()) +
                   " revoked: krandle-cli crl against openssl ca -gencrl",
               "krandle ms   openssl ms", k, s);
    }
    if (wanted(o, "P10")) {
        auto [k, c] = alternate(
            o.runs,
            [&](int r) {
                // A serial not revoked yet each time.
                return timed({o.cli, "revoke", ca, std::to_string(1 + 10 * r), "--pass", pass},
                             work, "krandle-cli revoke");
            },
            [&](int r) {
                // Each run issues a different request into its own output file.
                return timed({o.cli, "certify", ca, data.request(r), "--out",
                              work + "/p10-" + std::to_string(r) + ".crt", "--pass", pass},
                             work, "krandle-cli certify");
            });
        report("P10 revoking one certificate of " + std::to_string(n) +
                   " records: krandle-cli revoke against krandle-cli certify",
               "revoke ms    certify ms", k, c);
    }
    if (wanted(o, "P11")) {
        auto [k, l] = alternate(
            o.runs,
            [&](int) {
                // Exit codes 0 to 2 count as answers, as in P13, and anything else fails.
                ProcessRun run = run_process({o.cli, "check", ca}, work);
                require(run.exit_code >= 0 && run.exit_code <= 2, "krandle-cli check failed");
                return run.wall_ms;
            },
            [&](int) {
                return timed({o.cli, "list", ca}, work, "krandle-cli list");
            });
        report("P11 the expiry check of " + std::to_string(n) +
                   " records: krandle-cli check against krandle-cli list (neither with a "
                   "password)",
               "check ms     list ms     ", k, l);
    }
    std::error_code ec;
    fs::remove_all(work, ec);
}

// --- P12 and P13: read-only commands at the largest size against the smallest.

// The --match text of P12 at size n: "user 000042" where the CA has that record, else
// the middle record's, so that each side finds one row.
std::string p12_match(long n) {
    // Example: n = 10 gives serial 5, "user 000005", while n = 100000 gives "user 000042".
    const long serial = n > 42 ? 42 : n / 2;
    char text[32];
    std::snprintf(text, sizeof text, "user %06ld", serial);
    return text;
}

void measure_growth(const Options& o, const Dataset& data, Table& table) {
    // The smallest and largest --sizes values. With one size, both sides are the same size.
    const long sizes[2] = {o.sizes.front(), o.sizes.back()};
    std::string work[2];
    for (int i = 0; i < 2; ++i) {
        // The index i is part of the directory name, so the two copies stay apart even when both
        // sizes are equal.
        work[i] = o.work + "/growth-" + std::to_string(i) + "-n" + std::to_string(sizes[i]);
        copy_current(data, sizes[i], work[i]);
    }
    struct Side {
        std::vector<double> wall, cpu;
        size_t rows = 0;
    };
    // Runs the command of each side alternately, --runs times after one uncounted
    // warm-up; accepted(exit code) says whether a run went right.
    auto measure = [&](const std::function<std::vector<std::string>(int)>& command,
                       const std::function<bool(int)>& accepted, const std::string& what,
                       Side sides[2]) {
        for (int r = 0; r <= o.runs; ++r) {
            for (int k = 0; k < 2; ++k) {
                // Example: run 0 measures side 0 then side 1, run 1 measures side 1 then side 0.
                const int i = (k + r) % 2;  // neither always meets a warmer machine
                ProcessRun run = run_process(command(i), work[i]);
                if (!accepted(run.exit_code))
                    throw std::runtime_error(what + " failed (exit " +
                                             std::to_string(run.exit_code) + "):\n" + run.output +
                                             run.errors);
                // Counts every output line, including any header, from the latest run. report
                // subtracts the header lines when printing.
                sides[i].rows = std::count(run.output.begin(), run.output.end(), '\n');
                if (r > 0) {
                    sides[i].wall.push_back(run.wall_ms);
                    sides[i].cpu.push_back(run.cpu_ms);
                }
            }
        }
    };
    // header_lines is 1 for list, which prints a header, and 0 for check.
    auto report = [&](const char* rows_head, const Side sides[2], size_t header_lines) {
        table.add(std::string("    N          wall ms     cpu ms   ") + rows_head);
        for (int i = 0; i < 2; ++i) {
            char line[160];
            std::snprintf(line, sizeof line, "    %-10ld %7.1f   %8.1f   %4zu", sizes[i],
                          median(sides[i].wall), median(sides[i].cpu),
                          sides[i].rows - header_lines);
            table.add(line);
        }
        // The goal here is judged on wall time, with CPU shown only for comparison.
        const double ratio = median(sides[1].wall) / median(sides[0].wall);
        const double cpu_ratio = median(sides[1].cpu) / median(sides[0].cpu);
        table.add("    time ratio " + fmt("%.2f", ratio) + " (cpu " + fmt("%.2f", cpu_ratio) +
                  ")   goal <= 3.0   " + verdict(ratio <= 3.0));
        table.goal(ratio <= 3.0);
    };
    const std::string counts = "(median wall time of " + std::to_string(o.runs) +
                               " alternating runs; cpu = user + system;";
    const std::string index_note = "    each copy's index made current first, not counted)";

    if (wanted(o, "P12")) {
        table.add("P12 finding one row: krandle-cli list CA --match '" + p12_match(sizes[1]) +
                  "' (no password) at " + std::to_string(sizes[1]) + " records");
        table.add("    against --match '" + p12_match(sizes[0]) + "' at " +
                  std::to_string(sizes[0]) + " " + counts);
        table.add(index_note);
        Side sides[2];
        measure(
            [&](int i) {
                return std::vector<std::string>{o.cli, "list", work[i] + "/ca.ca", "--match",
                                                p12_match(sizes[i])};
            },
            [](int code) { return code == 0; }, "krandle-cli list --match", sides);
        // Two lines, the header plus one row, mean exactly one match.
        for (int i = 0; i < 2; ++i)
            require(sides[i].rows == 2, "krandle-cli list --match '" + p12_match(sizes[i]) +
                                            "' did not show one row at " +
                                            std::to_string(sizes[i]));
        report("rows", sides, 1);
    }
    if (wanted(o, "P13")) {
        table.add("P13 the expiry check: krandle-cli check CA (no password) at " +
                  std::to_string(sizes[1]) + " records against");
        table.add("    the same at " + std::to_string(sizes[0]) + " " + counts);
        table.add(index_note);
        Side sides[2];
        // 0 OK, 1 WARNING, 2 CRITICAL are answers; 3 UNKNOWN is a failure.
        measure(
            [&](int i) {
                // check is run without a password.
                return std::vector<std::string>{o.cli, "check", work[i] + "/ca.ca"};
            },
            [](int code) { return code >= 0 && code <= 2; }, "krandle-cli check", sides);
        report("lines", sides, 0);
    }
    std::error_code ec;
    for (const std::string& w : work) fs::remove_all(w, ec);
}

}  // namespace

int main(int argc, char** argv) {
    // The P4 child is dispatched before option parsing, only when there are exactly two arguments
    // after the program name.
    if (argc == 3 && std::strcmp(argv[1], "list-rows") == 0) return list_rows_child(argv[2]);
    // parse exits with 2 on bad arguments, outside the try block.
    Options o = parse(argc, argv);
    try {
        Dataset data{o.data};
        // The batch parts work on sizes of their own; the others on --sizes.
        std::set<long> sizes;
        // The set removes duplicate sizes and keeps them in ascending order. P5 and P6 add their
        // own fixed sizes and ignore --sizes.
        for (const char* part : {"P1", "P2", "P3", "P4", "P7", "P9", "P10", "P11", "P12", "P13"})
            if (wanted(o, part)) sizes.insert(o.sizes.begin(), o.sizes.end());
        if (wanted(o, "P5")) sizes.insert(kBatchCertifySize);
        if (wanted(o, "P6")) sizes.insert(kBatchUserSize);
        // Example: "prepare --only P6" still prepares every --sizes value as well as the 10-record
        // CA.
        if (o.prepare_only) sizes.insert(o.sizes.begin(), o.sizes.end());
        // Sizes are prepared smallest first, in the set's order.
        for (long n : sizes) dataset_prepare(data, n);
        if (o.prepare_only) return 0;
        fs::create_directories(o.work);

        Table table;
        std::cerr << "bench: measuring\n";
        if (wanted(o, "P1")) measure_p1(o, data, table);
        if (wanted(o, "P2")) measure_p2(o, data, table);
        if (wanted(o, "P3")) measure_p3(o, table);
        if (wanted(o, "P4")) measure_p4(o, data, table);
        if (wanted(o, "P5")) measure_p5(o, data, table);
        if (wanted(o, "P6")) measure_p6(o, data, table);
        if (wanted(o, "P7")) measure_p7(o, data, table);
        // P9 to P11 share one revoked copy, so any of them runs the lifecycle setup once.
        if (wanted(o, "P9") || wanted(o, "P10") || wanted(o, "P11"))
            measure_lifecycle(o, data, table);
        if (wanted(o, "P12") || wanted(o, "P13")) measure_growth(o, data, table);

        // The report goes to stdout after every part has finished, while progress went to stderr
        // as it ran.
        std::cout << "Krandle benchmarks\n\nData in " << o.data << " (made once, then reused):\n";
        for (long n : sizes)
            std::cout << "    " << n << " certificates: " << dataset_note(data, n) << "\n";
        std::cout << "\n";
        for (const std::string& line : table.lines) std::cout << line << "\n";
        std::cout << "\nall goals " << (table.all_met ? "met" : "NOT met") << "\n";
        std::error_code ec;
        fs::remove_all(o.work, ec);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "krandle_bench: " << e.what() << "\n";
        return 1;
    }
}

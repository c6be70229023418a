/*
 * Carries out insert, generate and request for a command block, along with the key and certificate
 * helpers they share. Insert either reads a certificate file or checks a session's required
 * fields, then hands the object to the store. Generate builds an RSA key through the library's
 * key-generation context, encrypts it and stores it under "keys". Request decodes a stored key,
 * builds and signs a request for a parsed subject, and writes its text and PEM form through
 * OutputFile's open, write, finish and deliver steps, in that order. The progress callback reaches
 * the generator through the context's app data and can stop it.
 */
#include "commands/insert.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "store/objects.h"
#include "store/output_file.h"
#include "store/sessions.h"
#include "x509/dn.h"

namespace {

// Certificates carry no encryption; never let the PEM reader prompt for a password.
int no_password(char*, int, int, void*) {
    // A zero length gives the PEM reader no password, so it neither prompts nor decrypts.
    return 0;
}

int insert_certificate(CommandBlock& block) {
    ossl::X509Ptr cert =
        read_cert_file(block.errors, block.io_file ? block.io_file->c_str() : nullptr);
    if (!cert) return 0;
    const char* name = block.session.name->c_str();
    // Kind is certs or roots here, because insert_command routes no other kind to this function.
    int stored = block.kind == ObjectKind::kCerts ? cert_put(block.config.get(), name, cert.get())
                                                  : root_put(block.config.get(), name, cert.get());
    // Set whatever the store returned, as in every insert.
    block.modified = 1;
    return stored;
}

int insert_session(CommandBlock& block) {
    const SessionRecord& s = block.session;
    struct Required {
        const std::optional<std::string>* field;
        const char* message;
    };
    const Required required[] = {
        {&s.port, "insert session sub-command requires local port (-L)\n"},
        {&s.server, "insert session sub-command requires server name (-H)\n"},
        {&s.serverport, "insert session sub-command requires server port (-P)\n"},
        {&s.cert, "insert session sub-command requires name of the user certificate (-B)\n"},
        {&s.key, "insert session sub-command requires name of the user key (-A)\n"},
        {&s.root, "insert session sub-command requires name of the root certificate (-X)\n"},
    };
    // The fields are checked in table order, so only the first missing one is reported: a missing
    // -L is reported ahead of a missing -H, and so on.
    for (const Required& r : required) {
        if (!r.field->has_value()) {
            sink_print(block.errors, "%s", r.message);
            return 0;
        }
    }
    int stored = session_write(block.config.get(), s);
    block.modified = 1;
    return stored;
}

int insert_partner(CommandBlock& block) {
    if (!block.partner) {
        sink_print(block.errors, "insert parent sub-command requires partner name (-J)\n");
        return 0;
    }
    // The partner entry is filed under the session named by -N, together with partner_fields.
    int stored = partner_put(block.config.get(), block.session.name->c_str(),
                             block.partner->c_str(), block.partner_fields);
    block.modified = 1;
    return stored;
}

// Carried to keygen_event through the context's app data. It lives in key_make's frame, which
// outlasts EVP_PKEY_keygen.
struct KeygenProgress {
    const ProgressCallback* callback;
};

int keygen_event(EVP_PKEY_CTX* ctx) {
    auto* state = static_cast<KeygenProgress*>(EVP_PKEY_CTX_get_app_data(ctx));
    // No state, no callback, or an empty one lets the generation continue.
    if (!state || !state->callback || !*state->callback) return 1;
    try {
        // The generator's two keygen values are passed as stage and counter. A false answer
        // returns 0, which makes the library abandon the generation.
        return (*state->callback)(EVP_PKEY_CTX_get_keygen_info(ctx, 0),
                                  EVP_PKEY_CTX_get_keygen_info(ctx, 1))
                   ? 1
                   : 0;
    } catch (...) {
        return 0;  // an exception must not cross the library; stop the generation
    }
}

}  // namespace

ossl::X509Ptr read_cert_file(ErrorSink* errors, const char* file) {
    if (!file) {
        sink_print(errors, "input file name (-I) is missing\n");
        return {};
    }
    ossl::BioPtr in(BIO_new_file(file, "rb"));
    if (!in) {
        sink_print(errors, "unable to open input file: %s\n", file);
        return {};
    }
    // The PEM attempt's failures are expected for a DER file; drop only those and
    // keep whatever earlier operations queued.
    ERR_set_mark();
    ossl::X509Ptr cert(PEM_read_bio_X509(in.get(), nullptr, no_password, nullptr));
    if (cert) {
        ERR_clear_last_mark();
        return cert;
    }
    ERR_pop_to_mark();
    // Opened again because the failed PEM read has consumed input; DER is then read from the first
    // byte.
    in.reset(BIO_new_file(file, "rb"));
    if (!in) {
        sink_print(errors, "unable to open input file: %s\n", file);
        return {};
    }
    cert.reset(d2i_X509_bio(in.get(), nullptr));
    if (!cert) {
        sink_print(errors, "unable to load certificate from file: %s\n", file);
        return {};
    }
    return cert;
}

ossl::PKeyPtr key_make(int bits, const ProgressCallback& progress) {
    // Worked case: bits 0 becomes 512 and passes this check; bits 300 stays 300 and fails here
    // without any library call.
    if (bits <= 0) bits = 512;
    if (bits < 384) return {};

    ossl::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0) return {};
    // The library refuses sizes it considers too small here and queues its reason.
    if (EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0) return {};
    ossl::BnPtr exponent(BN_new());
    if (!exponent || !BN_set_word(exponent.get(), RSA_F4) ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) <= 0)
        return {};
    KeygenProgress state{&progress};
    EVP_PKEY_CTX_set_app_data(ctx.get(), &state);
    EVP_PKEY_CTX_set_cb(ctx.get(), keygen_event);

    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_keygen(ctx.get(), &raw) <= 0) return {};
    ossl::PKeyPtr key(raw);
    // EVP_PKEY_get_size counts bytes, so a 512-bit key gives 64, and 64 times 8 is 512.
    if (EVP_PKEY_get_size(key.get()) * 8 < 384) return {};
    return key;
}

int key_generate(Configuration* conf, const char* name, int bits, const char* password,
                 const char* cipher, const ProgressCallback& progress) {
    if (!conf || !name || !password || !cipher) return 0;
    ossl::PKeyPtr key = key_make(bits, progress);
    if (!key) return 0;
    // An empty result from key_encode marks failure. The plain key is released right after
    // encoding, before the store is touched.
    std::string text = key_encode(key.get(), password, cipher);
    key.reset();
    if (text.empty()) return 0;
    // A zero from PUT_STRING means the key was stored.
    return PUT_STRING(conf, "keys", name, text.c_str()) == 0 ? 1 : 0;
}

ProgressCallback watch_stop(const ProgressCallback& progress, bool& stopped) {
    // The lambda captures both by reference, so the returned callback may run only while progress
    // and stopped still exist; generate_command keeps both alive across key_generate. An empty
    // progress never stops the generation, and stopped becomes true only when progress answers
    // false.
    return [&progress, &stopped](int stage, int counter) {
        if (!progress || progress(stage, counter)) return true;
        stopped = true;
        return false;
    };
}

ossl::X509ReqPtr request_build(EVP_PKEY* key, const X509_NAME* subject) {
    // Any key type other than RSA gives none before anything is allocated.
    if (!key || !subject || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return {};
    ossl::X509ReqPtr req(X509_REQ_new());
    if (!req) return {};
    // Version 0 is the encoded value of a version 1 request. The chain stops at its first failure,
    // and req is freed on the way out.
    if (!X509_REQ_set_version(req.get(), 0) || !X509_REQ_set_subject_name(req.get(), subject) ||
        !X509_REQ_set_pubkey(req.get(), key) || X509_REQ_sign(req.get(), key, EVP_md5()) <= 0)
        return {};
    return req;
}

ossl::X509ReqPtr key_request(const Configuration* conf, const char* name, const X509_NAME* subject,
                             const char* password, const char* cipher) {
    if (!conf || !name || !subject || !password || !cipher) return {};
    const char* text = key_text(conf, name);
    if (!text) return {};
    // The decoded key exists only in this frame and is freed on return, after request_build has
    // used it.
    ossl::PKeyPtr key = key_decode(text, password, cipher);
    if (!key) return {};
    return request_build(key.get(), subject);
}

int insert_command(CommandBlock& block) {
    if (!block.session.name) {
        sink_print(block.errors, "insert sub-command requires object name (-N)\n");
        return 0;
    }
    switch (block.kind) {
        case ObjectKind::kCerts:
        case ObjectKind::kRoots:
            return insert_certificate(block);
        case ObjectKind::kSessions:
            return insert_session(block);
        case ObjectKind::kPartners:
            return insert_partner(block);
        default:
            sink_print(block.errors, "illegal operation mode\n");
            return 0;
    }
}

int generate_command(CommandBlock& block) {
    if (!block.session.name) {
        sink_print(block.errors, "generate sub-command requires object name (-N)\n");
        return 0;
    }
    // Set by the watch_stop wrapper when the caller's progress asked to stop.
    bool stopped = false;
    int stored =
        key_generate(block.config.get(), block.session.name->c_str(), block.key_bits,
                     block.password, block.cipher.c_str(), watch_stop(block.progress, stopped));
    if (stopped) {
        ERR_clear_error();  // the library's complaint about its callback says nothing more
        sink_print(block.errors, "%s", kKeygenStoppedLine);
    }
    // Set even when the generation failed or was stopped.
    block.modified = 1;
    return stored;
}

int request_command(CommandBlock& block) {
    if (!block.session.name) {
        sink_print(block.errors, "request sub-command requires object name (-N)\n");
        return 0;
    }
    if (block.kind != ObjectKind::kKeys) {
        sink_print(block.errors, "illegal operation mode\n");
        return 0;
    }
    if (!block.io_file) {
        sink_print(block.errors, "output file name (-O) is missing\n");
        return 0;
    }
    OutputFile out;
    OutputPolicy policy;
    policy.replace_existing = block.io_replace;
    policy.dash_is_stdout = true;
    // Example: a file named a.cfg puts a.cfg, a.cfg.db, a.cfg.lock, a.cfg.tmp and a.cfg.old on the
    // guarded list. An empty file path guards nothing.
    if (!block.file.empty())
        policy.guarded = {block.file, block.file + ".db", block.file + ".lock", block.file + ".tmp",
                          block.file + ".old"};
    // The output is opened before the subject is checked, so a bad -O is reported ahead of a
    // missing -D.
    if (!out.open(*block.io_file, policy, block.errors)) {
        sink_print(block.errors, "unable to open output file: %s\n", block.io_file->c_str());
        return 0;
    }
    if (!block.subject) {
        sink_print(block.errors, "request sub-command requires subject name (-D)\n");
        return 0;
    }
    ossl::X509NamePtr subject = dn_parse(block.subject->c_str());
    if (!subject) {
        sink_print(block.errors, "invalid distinguished name \"%s\"\n",
                   printable_text(*block.subject).c_str());
        return 0;
    }
    ossl::X509ReqPtr req = key_request(block.config.get(), block.session.name->c_str(),
                                       subject.get(), block.password, block.cipher.c_str());
    if (!req) {
        sink_print(block.errors, "unable to generate certificate request\n");
        return 0;
    }
    // The readable dump goes first and the PEM block follows, both in one memory buffer that is
    // written out in a single call.
    ossl::BioPtr mem(BIO_new(BIO_s_mem()));
    char* bytes = nullptr;
    long count = 0;
    // count stays 0 until the memory buffer yields data. A positive count therefore means the
    // failure came from writing, finishing or delivering the file, which is when OutputFile's own
    // description is worth showing.
    if (!mem || X509_REQ_print(mem.get(), req.get()) <= 0 ||
        PEM_write_bio_X509_REQ(mem.get(), req.get()) <= 0 ||
        (count = BIO_get_mem_data(mem.get(), &bytes)) <= 0 ||
        !out.write(bytes, static_cast<size_t>(count)) || !out.finish() || !out.deliver()) {
        if (count > 0) sink_print(block.errors, "%s\n", out.describe_error().c_str());
        sink_print(block.errors, "unable to save certificate request\n");
        return 0;
    }
    return 1;
}

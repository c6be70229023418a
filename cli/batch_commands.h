// The batch forms of create-user and certify: many users or requests in one run, with
// one open, one lock and one CA save. See cli/issue_commands.cpp for their options.
#pragma once

#include <string>
#include <vector>

#include "cli/ca_cli.h"

struct CertifyBatchArgs {
    std::string file;
    const CaFileOptions* pass = nullptr;
    std::vector<std::string> requests;
    std::string out_dir;
    bool force = false;
    const NameOptions* names = nullptr;
    std::string days;  // empty: the CA's default
    bool quiet = false;
};
void run_certify_batch(const CertifyBatchArgs& args);

struct CreateUserBatchArgs {
    std::string file;
    const CaFileOptions* pass = nullptr;
    std::string users;  // the CSV file
    std::string out_dir;
    bool force = false;
    std::string bits;  // empty: the CA's default
    std::string days;
    bool quiet = false;
};
void run_create_user_batch(const CreateUserBatchArgs& args);

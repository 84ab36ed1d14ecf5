/*
** Shared by the fuzz targets whose records hold saved passwords: those
** need a key, and this keeps it away from the user's own, in a directory
** of this process that is removed at exit.
*/
#ifndef CORVANE_FUZZ_PRIVATE_KEY_FILE_H
#define CORVANE_FUZZ_PRIVATE_KEY_FILE_H

#include <cstdlib>
#include <string>
#include <unistd.h>

static std::string keyDir;

static void removeKey()
{
    unlink((keyDir + "/protect.key").c_str());
    rmdir(keyDir.c_str());
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    keyDir = "/tmp/corvane-fuzz-keys-" + std::to_string(getpid());
    setenv("CORVANE_KEY_FILE", (keyDir + "/protect.key").c_str(), 1);
    atexit(removeKey);
    return 0;
}

#endif

// The media host's media-password check as the restore utility loads it, for the tests: the
// expected password, a forced failure and a note of the arguments come from the environment.
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" __attribute__((visibility("default"))) int callVerifyMediaPasswordForTapeCatalog(
    int caller, int domainId, int storagePolicyId, long long jobId, char* password, bool& matched) {
    if (char const* note = std::getenv("ZQ_TEST_MEDIA_PASSWORD_NOTE")) {
        if (FILE* f = std::fopen(note, "a")) {
            std::fprintf(f, "%d %d %d %lld\n", caller, domainId, storagePolicyId, jobId);
            std::fclose(f);
        }
    }
    if (std::getenv("ZQ_TEST_MEDIA_PASSWORD_FAIL")) return -1;
    char const* expected = std::getenv("ZQ_TEST_MEDIA_PASSWORD");
    matched = expected && password && std::strcmp(expected, password) == 0;
    return 0;
}

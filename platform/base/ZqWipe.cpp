/*
 * Overwrites memory with zeros, and skips null or empty ranges.
 */
#include "platform/base/ZqWipe.h"

#include <string.h>

void ZqWipe(void* p, size_t n) {
    if (p && n) ::explicit_bzero(p, n);
}

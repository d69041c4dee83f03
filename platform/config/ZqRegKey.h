#pragma once
// A registry key: one section of the registry store, opened by name.
#include <string>

#include "platform/config/ZqRegistry.h"

class ZqRegKey {
public:
    // With throwOnError, failures throw ZqException; otherwise they answer false/null.
    explicit ZqRegKey(bool throwOnError = true);
    ~ZqRegKey();
    ZqRegKey(ZqRegKey const&) = delete;
    ZqRegKey& operator=(ZqRegKey const&) = delete;

    // Selects the section; with mustExist, a section without a header fails.
    bool open(char const* key, bool mustExist = false);
    // The value's text, valid until the next call on this key; null when absent.
    char const* getValue(char const* name);
    bool setValue(char const* name, char const* value);

    unsigned long getLastError() const { return m_status.code; }

private:
    bool Fail(char const* place);

    bool m_bThrow;
    bool m_bOpen = false;
    std::string m_key;
    std::string m_value;
    ZqRegStatus m_status;
};

#include "platform/server/ZQMMreserveMount.h"

#include <cstring>

void ZQMMreserveMount::setToken(char const* token) {
    std::memset(m_szToken, 0, sizeof m_szToken);
    if (!token) return;
    std::strncpy(m_szToken, token, kTokenChars);
}

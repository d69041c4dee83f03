/*
 * Runs an OpenSSL digest behind one flag, m_bOk, which says whether the context still takes data:
 * the constructor sets it, and a failed update or a call to finish that reaches the engine clears
 * it for good.
 */
#include "platform/crypto/ZqcHash.h"

#include <openssl/evp.h>

ZqcHash::ZqcHash(struct evp_md_st const* md) : m_pCtx(EVP_MD_CTX_new()) {
    m_bOk = m_pCtx && md && EVP_DigestInit_ex(m_pCtx, md, nullptr) == 1;
}

ZqcHash::~ZqcHash() { EVP_MD_CTX_free(m_pCtx); }

bool ZqcHash::addData(void const* data, size_t length) {
    if (!m_bOk) return false;
    if (length == 0) return true;
    if (!data || EVP_DigestUpdate(m_pCtx, data, length) != 1) m_bOk = false;
    return m_bOk;
}

size_t ZqcHash::digestSize() const {
    int const n = m_pCtx ? EVP_MD_CTX_get_size(m_pCtx) : 0;
    return n > 0 ? static_cast<size_t>(n) : 0;
}

bool ZqcHash::finish(unsigned char* out, size_t outSize) {
    if (!m_bOk || !out || outSize < digestSize()) return false;
    unsigned int written = 0;
    // Cleared before finalising, so that a second finish or a late addData is refused even when
    // this call fails.
    m_bOk = false;
    return EVP_DigestFinal_ex(m_pCtx, out, &written) == 1;
}

ZqcMD5::ZqcMD5() : ZqcHash(EVP_md5()) {}

ZqcSHA512::ZqcSHA512() : ZqcHash(EVP_sha512()) {}

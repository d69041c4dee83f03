#pragma once
// Message digests: data is added in any number of pieces, finish gives the digest.
#include <cstddef>
#include <cstdint>

class ZqcHash {
public:
    virtual ~ZqcHash();
    ZqcHash(ZqcHash const&) = delete;
    ZqcHash& operator=(ZqcHash const&) = delete;

    // False when the digest has been finished or the engine failed.
    bool addData(void const* data, size_t length);
    // Writes the digest into out; false when out is smaller than the digest, the digest
    // was already finished or the engine failed. The object takes no data afterwards.
    bool finish(unsigned char* out, size_t outSize);
    size_t digestSize() const;

protected:
    explicit ZqcHash(struct evp_md_st const* md);

private:
    struct evp_md_ctx_st* m_pCtx = nullptr;
    bool m_bOk = false;
};

class ZqcMD5 : public ZqcHash {
public:
    static constexpr size_t kDigestSize = 16;
    ZqcMD5();
};

// The signature of a deduplication unit.
class ZqcSHA512 : public ZqcHash {
public:
    static constexpr size_t kDigestSize = 64;
    ZqcSHA512();
};

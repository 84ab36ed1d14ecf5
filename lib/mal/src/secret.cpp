/*
** Secret memory: guarded blocks from libsodium, large blocks mapped on
** their own, malloc as the last resort; one registry tells them apart.
*/
#include "mal/AGSecret.h"

#include <sodium.h>

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

namespace {

/* Above this a block is mapped without locking: sodium_malloc would lock
** it and a large request would use up the lock limit of the user. */
constexpr size_t kLargeBlock = 64 * 1024;

enum class Kind { Sodium, Mapped };

struct Block {
    Kind kind;
    size_t mapped; /* Mapped: length of the mapping that starts at the block */
};

struct Registry {
    std::mutex lock;
    std::unordered_map<const void *, Block> blocks;
};

/* Never destroyed: secrets may still be released by static destructors. */
Registry &registry()
{
    static Registry *r = new Registry;
    return *r;
}

bool sodiumReady()
{
    static const bool ready = sodium_init() >= 0;
    return ready;
}

bool remember(const void *p, Block b)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    try {
        r.blocks.emplace(p, b);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

void *mapLarge(size_t size)
{
    long page = sysconf(_SC_PAGESIZE);
    size_t pageSize = page > 0 ? size_t(page) : 4096;
    if (size > SIZE_MAX - pageSize)
        return nullptr;
    size_t length = (size + pageSize - 1) / pageSize * pageSize;
    void *p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    if (madvise(p, length, MADV_DONTDUMP) != 0 || !remember(p, {Kind::Mapped, length})) {
        munmap(p, length);
        return nullptr;
    }
    return p;
}

/* zeroed is set when the block comes zeroed (a fresh mapping). */
void *guarded(size_t size, bool *zeroed)
{
    *zeroed = false;
    if (!sodiumReady())
        return nullptr;
    if (size >= kLargeBlock) {
        *zeroed = true;
        return mapLarge(size);
    }
    void *p = sodium_malloc(size);
    if (p == nullptr)
        return nullptr;
    if (!remember(p, {Kind::Sodium, 0})) {
        sodium_free(p);
        return nullptr;
    }
    return p;
}

} // namespace

extern "C" {

void *AGSecretAlloc(size_t size)
{
    if (size == 0)
        size = 1;
    bool zeroed = false;
    void *p = guarded(size, &zeroed);
    if (p == nullptr) {
        zeroed = false;
        p = malloc(size);
    }
    if (p != nullptr && !zeroed)
        memset(p, 0, size);
    return p;
}

char *AGSecretDup(const char *text)
{
    if (text == nullptr)
        return nullptr;
    size_t n = strlen(text) + 1;
    char *copy = static_cast<char *>(AGSecretAlloc(n));
    if (copy != nullptr)
        memcpy(copy, text, n);
    return copy;
}

void AGSecretFree(void *block)
{
    if (block == nullptr)
        return;
    Block b{};
    bool known = false;
    {
        Registry &r = registry();
        std::lock_guard<std::mutex> g(r.lock);
        auto it = r.blocks.find(block);
        if (it != r.blocks.end()) {
            b = it->second;
            known = true;
            r.blocks.erase(it);
        }
    }
    if (!known) {
        /* A malloc block (a caller's strdup, a decoder's result). */
        explicit_bzero(block, malloc_usable_size(block));
        free(block);
    } else if (b.kind == Kind::Sodium) {
        sodium_free(block); /* wipes the block itself */
    } else {
        explicit_bzero(block, b.mapped);
        munmap(block, b.mapped);
    }
}

AGBool AGSecretIsGuarded(const void *block)
{
    if (block == nullptr)
        return FALSE;
    Registry &r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    return r.blocks.count(block) != 0 ? TRUE : FALSE;
}

void AGSecretAdopt(char **field)
{
    if (field == nullptr || *field == nullptr || AGSecretIsGuarded(*field))
        return;
    char *copy = AGSecretDup(*field);
    if (copy == nullptr)
        return;
    AGSecretFree(*field);
    *field = copy;
}

} // extern "C"

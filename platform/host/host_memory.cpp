#include "platform/host/host_memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace host {

namespace {

[[noreturn]] void fail(const char* what) {
    std::perror(what);
    std::abort();
}

class SystemHostMemory final : public pc::HostMemory {
  public:
    uint8_t* take(size_t size, bool large_pages) override {
        // Room to place large pages on a large page's boundary.
        const size_t mapping = large_pages ? size + kLargePage : size;
        void* v =
            mmap(nullptr, mapping, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (v == MAP_FAILED) fail(large_pages ? "mmap video memory" : "mmap conventional memory");
        if (!large_pages) return static_cast<uint8_t*>(v);
        uint8_t* bytes = static_cast<uint8_t*>(v) +
                         (kLargePage - reinterpret_cast<uintptr_t>(v) % kLargePage) % kLargePage;
        madvise(bytes, size, MADV_HUGEPAGE);
        const std::lock_guard<std::mutex> lock(mutex_);
        bases_[bytes] = v;
        return bytes;
    }
    void give_back(uint8_t* bytes, size_t size, bool large_pages) override {
        if (!large_pages) {
            munmap(bytes, size);
            return;
        }
        void* base = nullptr;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            const auto it = bases_.find(bytes);
            if (it == bases_.end()) return;
            base = it->second;
            bases_.erase(it);
        }
        munmap(base, size + kLargePage);
    }
    void zero(uint8_t* bytes, size_t size) override {
        // The whole extent, so that a large page goes whole (a part of one
        // would break it into small pages).
        if (madvise(bytes, size, MADV_DONTNEED) != 0) std::memset(bytes, 0, size);
    }

  private:
    // The mappings that large pages were placed in, by where they start.
    std::mutex mutex_;
    std::map<uint8_t*, void*> bases_;
};

}  // namespace

pc::HostMemory& system_host_memory() {
    static SystemHostMemory memory;
    return memory;
}

}  // namespace host

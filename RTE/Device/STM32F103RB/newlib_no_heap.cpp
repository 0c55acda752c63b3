// The firmware has no heap. newlib-nano's string printf refers to the allocator for buffers that
// grow, which snprintf never asks for; these take its place so that no allocator is linked, and
// any request fails as an exhausted heap would.
#include <cerrno>
#include <cstddef>

struct _reent;

extern "C" {
void *_malloc_r(_reent *, size_t) {
    errno = ENOMEM;
    return nullptr;
}

void *_realloc_r(_reent *, void *, size_t) {
    errno = ENOMEM;
    return nullptr;
}

void _free_r(_reent *, void *) {}
}

/*
 * Keeps a zero-filled array of fixed-size slots that grows by doubling and is released together
 * with the blocks its slots point to. Growth may replace the array, so addresses into it must not
 * be kept across umap_make_space. Nothing here locks; callers must serialise access.
 */
#include "sdk/core/tskm/umap.h"

#include <cstddef>
#include <cstring>

#include "platform/core/vos_compat_mem.h"

// Overwrites the array pointer without freeing it, so the map must not already own an array.
int32_t umap_init(umap *map, uint32_t n, uint32_t element_size) {
    if (map == nullptr || n == 0 || element_size == 0) {
        return -1;
    }
    map->array = nullptr;
    map->capacity = 0;
    map->element_size = element_size;
    return umap_make_space(map, n);
}

int32_t umap_make_space(umap *map, uint32_t n) {
    if (map == nullptr || n == 0 || n < map->capacity || map->element_size == 0) {
        return -1;
    }
    uint32_t capacity = map->capacity != 0 ? map->capacity : UMAP_FIRST_CAPACITY;
    // n is a slot index, not a count, so the capacity must exceed it: 15 fits in 16 slots, 16
    // needs 32 and 100 needs 128.
    while (capacity <= n) {
        // A slot index of 2^31 or more has no power-of-two capacity above it
        // in 32 bits; doubling further would wrap to 0 and never end.
        if (capacity > UINT32_MAX / 2) {
            return -1;
        }
        capacity *= 2;
    }
    const size_t old_bytes = static_cast<size_t>(map->capacity) * map->element_size;
    const size_t new_bytes = static_cast<size_t>(capacity) * map->element_size;
    void *array = VOS_Mem_ReMalloc(map->array, new_bytes);
    if (array == nullptr) {
        return -1;
    }
    // Only the added tail is cleared: going from 16 to 32 slots of 8 bytes zeroes bytes 128 to
    // 255.
    std::memset(static_cast<unsigned char *>(array) + old_bytes, 0, new_bytes - old_bytes);
    map->array = array;
    map->capacity = capacity;
    return 0;
}

// free_fn receives the array as well as the blocks, so it must suit the allocator of both.
void umap_uninit(umap *map, umap_free_fn free_fn) {
    if (map == nullptr) {
        return;
    }
    auto *bytes = static_cast<unsigned char *>(map->array);
    // Only a slot wide enough to hold a pointer can be read as one.
    if (bytes != nullptr && free_fn != nullptr && map->element_size >= sizeof(void *)) {
        for (uint32_t i = 0; i < map->capacity; ++i) {
            unsigned char *slot = bytes + static_cast<size_t>(i) * map->element_size;
            void *block = nullptr;
            std::memcpy(&block, slot, sizeof block);
            if (block != nullptr) {
                free_fn(block);
                std::memset(slot, 0, sizeof block);
            }
        }
    }
    if (bytes != nullptr) {
        if (free_fn != nullptr) {
            free_fn(bytes);
        } else {
            (void)VOS_Free(bytes);
        }
    }
    map->array = nullptr;
    map->capacity = 0;
}

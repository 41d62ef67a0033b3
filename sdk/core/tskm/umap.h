// Growable array of fixed-size slots. The client records and the channel
// manager keep pointers in it, the event loop 24-byte descriptor entries.
// Empty slots are all zero. The map owns its array; what the slots point to
// belongs to the map's user until umap_uninit hands each one to a free
// function.
#pragma once

#include <cstdint>

struct umap {
    void *array;
    uint32_t capacity;      // slots in array
    uint32_t element_size;  // bytes per slot
};

// Capacity of the first array a map gets.
inline constexpr uint32_t UMAP_FIRST_CAPACITY = 16;

// Called on every non-empty pointer slot, then on the array itself.
using umap_free_fn = void (*)(void *block);

// Capacity 0 and the element size, then umap_make_space(map, n). 0, or -1 for
// a null map, n of 0, element size 0, or a failed allocation.
int32_t umap_init(umap *map, uint32_t n, uint32_t element_size);

// Grows the map so that slot n exists: 0 when it grew; -1 without change when
// the map is null, n is 0, n is already below the capacity, or the array
// cannot be resized.
int32_t umap_make_space(umap *map, uint32_t n);

// Hands every non-empty slot's pointer to free_fn and clears the slot, then
// frees the array; afterwards array null and capacity 0. Slots are read as
// pointers, so this is only for maps whose elements are pointers; a null
// free_fn releases only the array (with VOS_Free).
void umap_uninit(umap *map, umap_free_fn free_fn);

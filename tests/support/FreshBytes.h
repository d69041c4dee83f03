#pragma once
// Bytes of an object built by its default constructor over storage full of 0xAB, so a
// test sees every byte the constructor leaves unwritten.
#include <cstring>
#include <new>
#include <vector>

template <class T>
std::vector<unsigned char> FreshBytes() {
    alignas(T) unsigned char storage[sizeof(T)];
    std::memset(storage, 0xAB, sizeof storage);
    // Keeps the compiler from treating the fill as dead once the object's life begins.
    asm volatile("" : : "r"(storage) : "memory");
    T* p = new (storage) T;
    std::vector<unsigned char> bytes(storage, storage + sizeof(T));
    p->~T();
    return bytes;
}

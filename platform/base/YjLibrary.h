#pragma once
// A shared library loaded at run time.
#include <string>

class CYjLibrary {
public:
    CYjLibrary() = default;
    ~CYjLibrary();  // unloads a loaded library
    CYjLibrary(CYjLibrary const&) = delete;
    CYjLibrary& operator=(CYjLibrary const&) = delete;

    // Loads the library at path (a loaded one is unloaded first); false with the loader's
    // text in GetErrorText.
    bool Load(char const* path);
    // True when the library exports the name, its address (which may be null) in address;
    // false with the loader's text in GetErrorText.
    bool GetSymbol(char const* name, void*& address);
    void Unload();
    bool IsLoaded() const { return m_pHandle != nullptr; }
    char const* GetErrorText() const { return m_sError.c_str(); }

private:
    void* m_pHandle = nullptr;
    std::string m_sError;
};

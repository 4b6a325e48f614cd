// The translation unit of the precompiled header every test program shares (see
// CMakeLists.txt here): GoogleTest's headers and the standard ones the tests use
// are parsed once, here, instead of once in each test file.

// Run from a signed bundle by the running-identity tests: argv[1] is the hex anchor
// key of the test's throwaway authority, argv[2] a requirement. Each line on
// standard input answers one line: "check" the status of validating its own
// running code, "load <library>" 0 when it loaded the library, else 1.
#include <dlfcn.h>

#include <iostream>
#include <string>
#include <string_view>

#include "Platform/Security/CodeSigningApi.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    auto anchor = platform::fromHex<32>(argv[1]);
    if (!anchor) return 2;
    const platform::SecurityFramework api{platform::TrustStore({*anchor})};
    constexpr std::string_view load = "load ";
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.starts_with(load)) {
            std::cout << (::dlopen(line.c_str() + load.size(), RTLD_NOW | RTLD_LOCAL) != nullptr ? 0 : 1) << std::endl;
            continue;
        }
        if (line != "check") return 2;
        auto self = api.codeCopySelf(platform::kSecCSDefaultFlags);
        auto requirement = api.requirementCreateWithString(argv[2], platform::kSecCSDefaultFlags);
        platform::OSStatus status = self.status != platform::errSecSuccess ? self.status : requirement.status;
        if (status == platform::errSecSuccess) {
            status = api.codeCheckValidity(*self.object, platform::kSecCSDefaultFlags, requirement.object.get());
        }
        std::cout << status << std::endl;
    }
    return 0;
}

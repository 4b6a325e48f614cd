#pragma once
// Per-user folders: where a program keeps its support files and its preferences.

#include <filesystem>

#include "Platform/Foundation/FoundationError.h"
#include "base/expected.h"

namespace platform {

class FileManager {
public:
    // The user's Application Support folder. A service that the system supervises gets
    // its state folder ($STATE_DIRECTORY, the first one when several are listed); anyone
    // else gets the XDG data folder ($XDG_DATA_HOME, else ~/.local/share). Relative
    // paths in these variables are ignored, as XDG asks. With `create`, a missing folder
    // is made with mode 0700.
    static duskway::Expected<std::filesystem::path, FoundationError> applicationSupportDirectory(bool create);

    // The folder of preference files: $XDG_CONFIG_HOME, else ~/.config. With `create`,
    // a missing folder is made with mode 0700.
    static duskway::Expected<std::filesystem::path, FoundationError> preferencesDirectory(bool create);

    // The user's home folder: $HOME when absolute, else the password database's entry.
    static duskway::Expected<std::filesystem::path, FoundationError> homeDirectory();

    // Makes the folder and any missing parent with mode 0700; an existing folder is kept
    // as it is. Fails when the path exists and is not a folder.
    static duskway::Expected<void, FoundationError> createDirectory(const std::filesystem::path& path);
};

}  // namespace platform

// The fixed header values of every playlist document.
#include "playlist/model.h"

namespace qj {

const Playlist playlistTemplate{
    "QJOVA/1.0",   // QjpProtocol
    "playlist",    // QjpType
    "1.0",         // QjpVersion
    "",            // ID
    "",            // Title
    true,          // AutoPlayNext
    "",            // PlayerMinVer
    std::nullopt,  // Groups
};

}  // namespace qj

/*
 * Builds the two payload-length tables on the first call and returns the same constant object ever
 * after.
 */
#include "FrontPanelTypeTables.h"

namespace DotMatrix {

const FrontPanelTypeTables& GetFrontPanelTypeTables() {
    // Lengths leave out marker and type, so 0x14 is a two-byte frame. Direction matters: 0x0e has
    // 9 payload bytes from the panel, 1 towards it.
    static const FrontPanelTypeTables tables{
        // Panel to service.
        {{0x02, 3},
         {0x04, 1},
         {0x05, 7},
         {0x0a, 1},
         {0x0c, 1},
         {0x0e, 9},
         {0x10, 514},
         {0x12, 9},
         {0x14, 0},
         {0x20, 4},
         {0x30, 8},
         {0x40, 4}},
        // Service to panel (the types the panel acknowledges).
        {{0x01, 1029},
         {0x03, 4},
         {0x06, 2},
         {0x0b, 18},
         {0x0d, 2},
         {0x0e, 1},
         {0x11, 514},
         {0x13, 4},
         {0x15, 34},
         {0x20, 4},
         {0x21, 4},
         {0x30, 8}},
    };
    return tables;
}

}  // namespace DotMatrix

/*
 * Turns the numeric version fields into one dotted line of text, stopping at the checks when
 * either pointer is null.
 */
#include "sl_rps.h"

#include "check.h"

extern "C" void sl_rps_format_nwp_version(VornString* string, const SlRpsNwpVersion* version) {
    vorn_check(string != nullptr);
    vorn_check(version != nullptr);
    // The arguments follow the text's order, not the struct's: security precedes patch. Chip id
    // 0x19 with ROM id 0x0B starts the text "19b".
    vorn_string_printf(string, "%x%x.%u.%u.%u.%u.%u.%u", static_cast<unsigned>(version->chip_id),
                       static_cast<unsigned>(version->rom_id), static_cast<unsigned>(version->major),
                       static_cast<unsigned>(version->minor), static_cast<unsigned>(version->security),
                       static_cast<unsigned>(version->patch), static_cast<unsigned>(version->customer_id),
                       static_cast<unsigned>(version->build));
}

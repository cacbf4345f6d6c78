// Texts for the stack's error values: a list of formatters, each knowing one range.

#include <stdio.h>

#include <lib/core/CHIPError.h>

namespace chip {

namespace {

// Turns an error value into readable text by asking a linked list of formatters, one after
// another, until one claims it. ErrorStr walks the list headed here; each formatter checks the
// value's range, picks a description and lets FormatError write the line. The list starts empty,
// so the register functions have to run before a failure gets more than its bare number. Nodes are
// linked through their own Next field and nothing is allocated, so a formatter must stay alive for
// as long as it is registered.
ErrorFormatter* sErrorFormatterList = nullptr;
// ErrorStr returns a pointer to this buffer for anything but success, so a later call overwrites
// the earlier text.
char sErrorStr[128];

struct ErrorDescription {
    uint32_t value;
    const char* text;
};

// The stack's own codes that the platform layer returns.
const ErrorDescription kCoreErrors[] = {
    {0x03, "Incorrect state"},
    {0x0B, "No memory"},
    {0x13, "Integrity check failed"},
    {0x14, "Invalid signature"},
    {0x19, "Buffer too small"},
    {0x1A, "Duplicate key id"},
    {0x1C, "Key pair not initialized"},
    {0x1E, "Invalid string length"},
    {0x21, "End of TLV"},
    {0x22, "TLV underrun"},
    {0x23, "Invalid TLV element"},
    {0x24, "Invalid TLV tag"},
    {0x26, "Wrong TLV type"},
    {0x27, "TLV container open"},
    {0x2D, "Not Implemented"},
    {0x2F, "Invalid argument"},
    {0x32, "Timeout"},
    {0x53, "Certificate not found"},
    {0x6C, "Unsupported CHIP feature"},
    {0x86, "Not available"},
    {0x8F, "Invalid integer value"},
    {0x9F, "Persisted storage failed"},
    {0xA0, "Persisted storage value not found"},
    {0xAC, "Internal error"},
    {0xAF, "Write failed"},
    {0xBF, "Real time not synchronized"},
    {0xD8, "MAC address not available"},
    {0x201, "Configuration value not found"},
};

bool FormatCoreError(char* buf, uint16_t bufSize, CHIP_ERROR err) {
    // Without this check an equal number from another range would pick up a text from this table.
    if (!err.IsRange(ChipError::Range::kSDK)) return false;
    for (const ErrorDescription& description : kCoreErrors) {
        if (description.value == err.GetValue()) {
            FormatError(buf, bufSize, "CHIP", err, description.text);
            return true;
        }
    }
    // An SDK code missing from the table is declined, which leaves it to the next formatter or to
    // ErrorStr's bare number.
    return false;
}

// lwIP's err_t values (lwIP 2.1 err.h), stored negated in the low byte.
const char* const kLwIPErrors[] = {
    "Ok",
    "Out of memory error",
    "Buffer error",
    "Timeout",
    "Routing problem",
    "Operation in progress",
    "Illegal value",
    "Operation would block",
    "Address in use",
    "Already connecting",
    "Already connected",
    "Not connected",
    "Low-level netif error",
    "Connection aborted",
    "Connection reset",
    "Connection closed",
    "Illegal argument",
};

bool FormatLwIPError(char* buf, uint16_t bufSize, CHIP_ERROR err) {
    if (!err.IsRange(ChipError::Range::kLwIP)) return false;
    const int8_t code = static_cast<int8_t>(err.GetValue() & 0xFF);
    // The low byte is read as signed and negated to index the table: 0xFD is -3, which gives index
    // 3, "Timeout".
    const unsigned index = static_cast<unsigned>(-code);
    // A positive code becomes a huge unsigned index and one below -16 lies past the end; both get
    // no text.
    const char* text = index < sizeof kLwIPErrors / sizeof kLwIPErrors[0] ? kLwIPErrors[index] : nullptr;
    FormatError(buf, bufSize, "LwIP", err, text);
    // Unlike the core formatter, this one claims its whole range, even codes without a text.
    return true;
}

ErrorFormatter sCoreFormatter = {FormatCoreError, nullptr};
ErrorFormatter sLwIPFormatter = {FormatLwIPError, nullptr};

}  // namespace

void RegisterErrorFormatter(ErrorFormatter* formatter) {
    // Linking a node a second time would close the list into a loop and the walk in ErrorStr might
    // never end.
    for (ErrorFormatter* entry = sErrorFormatterList; entry != nullptr; entry = entry->Next) {
        if (entry == formatter) return;
    }
    // New entries go to the front, so the formatter registered last is asked first.
    formatter->Next = sErrorFormatterList;
    sErrorFormatterList = formatter;
}

void DeregisterErrorFormatter(ErrorFormatter* formatter) {
    // link addresses the pointer that leads to the current entry, so the head and a later node are
    // unlinked in the same way.
    for (ErrorFormatter** link = &sErrorFormatterList; *link != nullptr; link = &(*link)->Next) {
        if (*link == formatter) {
            *link = formatter->Next;
            formatter->Next = nullptr;
            return;
        }
    }
}

void RegisterCHIPLayerErrorFormatter() {
    RegisterErrorFormatter(&sCoreFormatter);
}

void RegisterLwIPErrorFormatter() {
    RegisterErrorFormatter(&sLwIPFormatter);
}

void FormatError(char* buf, uint16_t bufSize, const char* subsys, CHIP_ERROR err, const char* desc) {
    // With no room even for the terminator, buf is left untouched; otherwise snprintf cuts the
    // text to fit.
    if (bufSize == 0) return;
    if (desc != nullptr) {
        snprintf(buf, bufSize, "%s Error 0x%08lX: %s", subsys, err.Format(), desc);
    } else {
        snprintf(buf, bufSize, "%s Error 0x%08lX", subsys, err.Format());
    }
}

const char* ErrorStr(CHIP_ERROR err) {
    if (err == CHIP_NO_ERROR) return "Success";
    for (ErrorFormatter* entry = sErrorFormatterList; entry != nullptr; entry = entry->Next) {
        if (entry->FormatError(sErrorStr, sizeof sErrorStr, err)) return sErrorStr;
    }
    snprintf(sErrorStr, sizeof sErrorStr, "Error 0x%08lX", err.Format());
    return sErrorStr;
}

}  // namespace chip

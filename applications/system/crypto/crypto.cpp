/*
 * Runs the key store's command line: it picks a sub-command from the first word, checks the words
 * after it, calls the crypto, storage or flash functions and prints the outcome. Words are taken
 * off the front of args and become a partition, type and id. These prefill a slot record, which
 * later names the key in the result line. The dump reads raw flash instead of asking for keys, so
 * a byte-by-byte walker works out which bytes to mask. Apart from the flash itself, no state is
 * kept between commands, and the "wifi" record is open before a handler runs.
 */
#include "crypto.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "args.h"
#include "check.h"
#include "chip_sdk/sl_si91x_common_flash.h"
#include "cli_command.h"
#include "hex.h"
#include "record.h"
#include "vorn_hal_crypto_storage.h"

namespace {

const char kWifiRecord[] = "wifi";
const char kPartitionUsage[] = "<partition> 0-partition_main, 1-partition_user\r\n";
const char kWriteUsage[] = "<partition> <type> <id: in HEX> <wrap: 0 or 1> <size> <data: in byte>\r\n";
const char kReadUsage[] = "<partition> <type> <id: in HEX> Read key from NWP flash.\r\n";
const char kGenUsage[] = "<partition> <type> <id: in HEX> <wrap: 0 or 1> Generate key from NWP flash.\r\n";
const char kGenBareUsage[] =
    "<partition> <type> <id: in HEX> <flags: in HEX> Generate key from NWP flash.\r\n";
const char kGenCsrUsage[] =
    "<partition> <id: in HEX> <reserved: in HEX> <subject_name> Generate CSR from NWP flash.\r\n";
const char kListUsage[] = "<partition> List keys from NWP flash.\r\n";
const char kDefaultSubject[] = "CN=Default Subject, O=Default Org, C=Default Country";
// Bounds the type typed for read and write as well as the index into kTypeNames, so it and that
// table have to change together.
const uint32_t kTypeMax = VornHalCryptoKeyTypeMatterDeviceInfo;
// Main covers 0 to 0x3FFF. The store ends at 1024 * 20 = 0x5000, which leaves the user partition
// 0x1000 bytes; the two lengths in command_wipe follow from this split.
const uint32_t kUserStart = 0x4000;
const uint32_t kStoreEnd = CRYPTO_DUMP_BLOCK_SIZE * CRYPTO_DUMP_BLOCK_COUNT;
const size_t kBytesPerLine = 32;

// Indexed directly by type number, so the order must match the enumerators' values: entry 0 is
// AES-128 and entry 15 the last one.
const char* const kTypeNames[] = {
    "VornHalCryptoKeyTypeAes128",         "VornHalCryptoKeyTypeAes192",
    "VornHalCryptoKeyTypeAes256",         "VornHalCryptoKeyTypeHmacSha1",
    "VornHalCryptoKeyTypeHmacSha256",     "VornHalCryptoKeyTypeHmacSha384",
    "VornHalCryptoKeyTypeHmacSha512",     "VornHalCryptoKeyTypeEcdsaPriv224",
    "VornHalCryptoKeyTypeEcdsaPriv256",   "VornHalCryptoKeyTypeEcdsaPub224",
    "VornHalCryptoKeyTypeEcdsaPub256",    "VornHalCryptoKeyTypeCsrDerEcdsa256",
    "VornHalCryptoKeyTypeCrtDerEcdsa256", "VornHalCryptoKeyTypeMatterAttestation",
    "VornHalCryptoKeyTypeMatterSetup",    "VornHalCryptoKeyTypeMatterDeviceInfo",
};

// Finishes the line that show_failure leaves open, so each case prints exactly one line. The
// strings end in "\r" because puts adds the "\n", which gives the terminal CR LF.
void print_status(VornHalCryptoStatus status) {
    switch (status) {
        case VornHalCryptoStatusOk:
            puts("Success\r");
            break;
        case VornHalCryptoStatusFail:
            puts("Fail\r");
            break;
        case VornHalCryptoStatusFailWrite:
            puts("Write error\r");
            break;
        case VornHalCryptoStatusStorageFull:
            puts("Storage full\r");
            break;
        case VornHalCryptoStatusDuplicate:
            puts("Duplicate key\r");
            break;
        case VornHalCryptoStatusNotFound:
            puts("Key not found\r");
            break;
        case VornHalCryptoStatusErrorCrc:
            puts("CRC error\r");
            break;
        default:
            puts("Unknown error\r");
            break;
    }
}

/** The failure line of one key, without its closing "RET: 1". */
void show_failure(VornHalCryptoStatus status, const VornHalCryptoKeySlot* slot, const char* operation) {
    // The id is printed in hexadecimal without a prefix and the type in decimal, the way both are
    // typed. A duplicate of type 2, id 0x1F in partition 0 gives "Key 0:2:1F write ERROR:
    // Duplicate key".
    printf("Key %d:%d:%lX %s ERROR: ", int(slot->address.partition), int(slot->header.type),
           (unsigned long)slot->header.id, operation);
    print_status(status);
}

/** The result line of one stored or read key. */
void show_status(VornHalCryptoStatus status, const VornHalCryptoKeySlot* slot, const char* operation) {
    if (status == VornHalCryptoStatusOk) {
        printf("Key %d:%d:%lX %s SUCCESS\r\nRET: 0\r\n", int(slot->address.partition), int(slot->header.type),
               (unsigned long)slot->header.id, operation);
        return;
    }
    show_failure(status, slot, operation);
    // Added here and not in show_failure, because command_list prints failure lines midway and
    // closes with a single RET line of its own.
    puts("RET: 1\r");
}

void ret_fail() {
    puts("RET: 1\r");
}

// Pairs the usage text with a failing result line, so a host waiting for RET gets one on argument
// errors too. It does not end the command: the caller still frees what it holds and returns.
void usage_fail(const char* name, const char* usage, const char* arg) {
    cli_print_usage(name, usage, arg);
    ret_fail();
}

// Run before a store call so that the result line can name the requested key even if the call
// fails without filling the slot in. Zeroing first keeps the remaining fields from holding stack
// leftovers.
void slot_prefill(VornHalCryptoKeySlot* slot, uint32_t partition, uint32_t type, uint32_t id) {
    memset(slot, 0, sizeof *slot);
    slot->address.partition = VornHalCryptoPartition(partition);
    slot->header.type = type;
    slot->header.id = id;
}

// Numbers typed on the line. The toolbox's parser skips a "0x", "0b" or "0"
// prefix whatever the base, so "0bad" in hexadecimal would read 0xAD and the
// key land under another id: words are read here instead. A decimal word is
// digits only; a hexadecimal word is hex digits after an optional "0x"
// ("0b12" is 0xB12). Either must fit 32 bits.
bool digit_value(char c, bool hex, uint8_t* value) {
    if (hex) return hex_char_to_hex_nibble(c, value);
    if (c < '0' || c > '9') return false;
    *value = uint8_t(c - '0');
    return true;
}

// Takes the next word off args and converts it. The base comes from the caller, not from the word:
// "10" is ten as a type but 16 as an id. A missing word, a foreign character or an overflow
// returns false and leaves *value untouched.
bool parse_word(VornString* args, bool hex, uint32_t* value) {
    VornString* word = vorn_string_alloc();
    bool ok = args_read_string_and_trim(args, word);
    if (ok) {
        const char* text = vorn_string_get_cstr(word);
        // The prefix is skipped before the emptiness test below, so a bare "0x" is refused and
        // does not read as 0.
        if (hex && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text += 2;
        ok = *text != '\0';
        const uint32_t base = hex ? 16 : 10;
        uint32_t result = 0;
        for (const char* c = text; ok && *c != '\0'; ++c) {
            uint8_t digit = 0;
            // Tests for overflow before multiplying. For 4294967295 the last step compares
            // 429496729 with (4294967295 - 5) / 10 = 429496729 and passes; for 4294967296 the
            // limit is 429496728 and the word is refused.
            ok = digit_value(*c, hex, &digit) && result <= (UINT32_MAX - digit) / base;
            result = result * base + digit;
        }
        if (ok) *value = result;
    }
    vorn_string_free(word);
    return ok;
}

/** The first word as a partition: the whole number 0 or 1. */
bool parse_partition(VornString* args, uint32_t* partition, VornString* bad_word) {
    // Tells the callers what happened: bad_word ends up empty only when there was no word at all,
    // and holds the first word on success as well as on failure. command_read and command_gen_csr
    // rely on this to see whether a partition was given.
    vorn_string_reset(bad_word);
    if (vorn_string_empty(args)) return false;
    // Copied before parse_word, which takes the word out of args.
    vorn_string_set_n(bad_word, args, 0, args_get_first_word_length(args));
    uint32_t value = 0;
    if (!parse_word(args, false, &value) || value >= VornHalCryptoPartitionMax) return false;
    *partition = value;
    return true;
}

/** The partition usage; the offending word when there was one. */
void partition_fail(const char* name, const VornString* bad_word) {
    usage_fail(name, kPartitionUsage, vorn_string_empty(bad_word) ? nullptr : vorn_string_get_cstr(bad_word));
}

bool is_private_ec(VornHalCryptoKeyType type) {
    return type == VornHalCryptoKeyTypeEcdsaPriv224 || type == VornHalCryptoKeyTypeEcdsaPriv256;
}

// Takes the address of the caller's pointer so it can null it. A key that was never made or is
// already freed can therefore be passed again, which lets the handlers share one cleanup sequence.
void key_free(VornHalCryptoKey** key) {
    if (*key != nullptr) vorn_hal_crypto_key_free(*key);
    *key = nullptr;
}

/** Zeroes and frees a buffer that held key bytes. */
void secret_free(uint8_t* buffer, size_t size) {
    // Writing through a volatile pointer keeps the compiler from dropping these stores as dead
    // just before the free.
    volatile uint8_t* p = buffer;
    for (size_t i = 0; i < size; ++i) p[i] = 0;
    free(buffer);
}

// Prints 32 bytes a line, each line led by its address. The offset changes only the printed
// address, while data and mask are both indexed from 0: 40 bytes at offset 0x400 give a line
// "00000400: " with 32 bytes and a line "00000420: " with 8. A null mask shows every byte.
void print_hex_lines(const uint8_t* data, size_t length, uint32_t offset, const uint8_t* mask) {
    for (size_t line = 0; line < length; line += kBytesPerLine) {
        printf("%08lx: ", (unsigned long)(offset + line));
        for (size_t i = line; i < length && i < line + kBytesPerLine; ++i) {
            if (mask != nullptr && mask[i] != 0) {
                printf("** ");
            } else {
                printf("%02x ", data[i]);
            }
        }
        puts("\r");
    }
}

// ---------- dump ----------

// Walks the slots of the store as the dump passes over them, byte by byte,
// to mark the data bytes of secret keys. Slots are packed from each
// partition's start: a header, then its data; the first thing that is not a
// sane header ends the used area.
struct SlotWalker {
    // Header gathers header bytes, Data counts a slot's data down, and Stopped lasts until the
    // next partition start.
    enum State { Header, Data, Stopped } state;
    // Filled one byte at a time, since a header may begin in one flash block and end in the next.
    uint8_t header[VORN_HAL_CRYPTO_SLOT_HEADER_SIZE];
    size_t have;
    // At least 1 while the state is Data, because a slot without data never enters that state.
    uint32_t data_left;
    // Meaningful only in the Data state; it is set on the way in.
    bool secret;
};

// Leaves data_left and secret alone, as both are written before the Data state first reads them.
void walker_start(SlotWalker* w) {
    w->state = SlotWalker::Header;
    w->have = 0;
}

// Takes one byte and says whether the dump must hide it. Bytes have to arrive once each and in
// address order, because the position within a slot is known only from counting.
bool walker_masks(SlotWalker* w, uint32_t address, uint8_t byte) {
    // The user partition's slots start afresh at 0x4000, whatever state the end of main left
    // behind, so a half-gathered header or a Stopped state is dropped here.
    if (address == 0 || address == kUserStart) walker_start(w);
    switch (w->state) {
        case SlotWalker::Header:
            w->header[w->have++] = byte;
            if (w->have == sizeof w->header) {
                VornHalCryptoKeySlotHeader h;
                // Copied out instead of cast, since the byte array need not be aligned for the
                // header struct.
                memcpy(&h, w->header, sizeof h);
                w->have = 0;
                if (h.magic_number != VORN_HAL_CRYPTO_SLOT_MAGIC || h.size > VORN_HAL_CRYPTO_KEY_DATA_MAX) {
                    // A header without the magic number, or with a size above the limit, gives no
                    // usable distance to the next slot, so the walk cannot go on from here.
                    w->state = SlotWalker::Stopped;
                } else if (h.size > 0) {
                    // Entered only with a size above 0. With 0, the decrement in the Data case
                    // would wrap to 4294967295 and treat the rest of the partition as one slot's
                    // data; an empty slot goes straight on to the next header instead.
                    w->state = SlotWalker::Data;
                    w->data_left = h.size;
                    // Wrapped or not: the header's flags may be damaged too.
                    w->secret = crypto_command_type_is_secret(h.type);
                }
            }
            return false;
        case SlotWalker::Data:
            // The last data byte switches the state back to Header, but the return below still
            // uses this slot's flag. With a size of 16, the sixteenth byte takes data_left from 1
            // to 0 and is masked like the others.
            if (--w->data_left == 0) w->state = SlotWalker::Header;
            return w->secret;
        case SlotWalker::Stopped:
            return false;
    }
    return false;
}

void command_dump() {
    uint8_t* block = static_cast<uint8_t*>(malloc(CRYPTO_DUMP_BLOCK_SIZE));
    // Runs parallel to block, one flag for each byte, so print_hex_lines can use the same index
    // for both.
    uint8_t* mask = static_cast<uint8_t*>(malloc(CRYPTO_DUMP_BLOCK_SIZE));
    vorn_check(block != nullptr && mask != nullptr);
    // Lives outside the loop because a slot may cross from one 1 KiB block into the next; a fresh
    // walker per block would lose its place.
    SlotWalker walker;
    walker_start(&walker);
    bool ok = true;
    for (uint32_t address = 0; address < kStoreEnd; address += CRYPTO_DUMP_BLOCK_SIZE) {
        const sl_status_t status =
            sl_si91x_command_to_read_common_flash(address, CRYPTO_DUMP_BLOCK_SIZE, block);
        // A failed read ends the dump instead of skipping the block, since the walker could not
        // find the next slot after a gap.
        if (status != SL_STATUS_OK) {
            printf("Error: Failed to read from NWP flash:: 0x%08lx\r\n", (unsigned long)status);
            ok = false;
            break;
        }
        printf("Read data from NWP flash address:: 0x%08lx\r\n", (unsigned long)address);
        for (uint32_t i = 0; i < CRYPTO_DUMP_BLOCK_SIZE; ++i)
            mask[i] = walker_masks(&walker, address + i, block[i]);
        print_hex_lines(block, CRYPTO_DUMP_BLOCK_SIZE, address, mask);
    }
    // Block holds the unmasked bytes, so it is zeroed on the error path too; mask holds only
    // flags.
    secret_free(block, CRYPTO_DUMP_BLOCK_SIZE);
    free(mask);
    puts(ok ? "RET: 0\r" : "RET: 1\r");
}

// ---------- wipe ----------

void command_wipe(VornString* args) {
    VornString* bad = vorn_string_alloc();
    uint32_t partition = 0;
    if (!parse_partition(args, &partition, bad)) {
        partition_fail("crypto wipe", bad);
        vorn_string_free(bad);
        return;
    }
    vorn_string_free(bad);
    const bool main = partition == VornHalCryptoPartitionMain;
    // The null buffer with length and a final 1 asks for an erase, not a data write. Main is
    // erased over 0x4000 bytes and user over 0x1000, which together reach the end of the store.
    const sl_status_t status = main ? sl_si91x_command_to_write_common_flash(0x0000, nullptr, 0x4000, 1)
                                    : sl_si91x_command_to_write_common_flash(kUserStart, nullptr, 0x1000, 1);
    const char* name = main ? "partition_main" : "partition_user";
    if (status == SL_STATUS_OK) {
        printf("Wipe NWP flash %s\r\n", name);
        puts("RET: 0\r");
    } else {
        printf("Error: Failed to wipe NWP flash %s: 0x%08lx\r\n", name, (unsigned long)status);
        ret_fail();
    }
}

// ---------- write ----------

void command_write(VornString* args) {
    const char* name = "crypto write";
    VornString* bad = vorn_string_alloc();
    uint32_t partition = 0, type = 0, id = 0, wrap = 0, size = 0;
    // The && chain reads the words in the order of the usage text and stops at the first bad one.
    // Type and size are decimal, id and wrap hexadecimal.
    const bool parsed = parse_partition(args, &partition, bad) && parse_word(args, false, &type) &&
                        type <= kTypeMax && parse_word(args, true, &id) && parse_word(args, true, &wrap) &&
                        parse_word(args, false, &size);
    vorn_string_free(bad);
    if (!parsed) {
        usage_fail(name, kWriteUsage, nullptr);
        return;
    }
    // Checked before the allocation and before 2 * size is computed, so neither ever sees an
    // unbounded number from the command line.
    if (size < 1 || size > VORN_HAL_CRYPTO_KEY_DATA_MAX) {
        puts("Invalid data length\r");
        usage_fail(name, kWriteUsage, nullptr);
        return;
    }
    uint8_t* data = static_cast<uint8_t*>(malloc(size));
    vorn_check(data != nullptr);
    // The data word must be exactly two digits per byte: a size of 16 needs 32 hex digits. A
    // shorter or longer word is refused, not padded or cut.
    if (args_get_first_word_length(args) != 2 * size || !args_read_hex_bytes(args, data, size)) {
        secret_free(data, size);
        usage_fail(name, kWriteUsage, nullptr);
        return;
    }
    VornHalCryptoKey* key = nullptr;
    const VornHalCryptoStatus init = vorn_hal_crypto_key_init_raw(&key, type, data, size);
    // Done before init is looked at, so the plain bytes go on success and failure alike. Nothing
    // below may use data.
    secret_free(data, size);
    if (init != VornHalCryptoStatusOk) {
        puts("Invalid data length for selected key type\r");
        usage_fail(name, kWriteUsage, nullptr);
        return;
    }
    // Any value other than 0 asks for wrapping.
    if (wrap != 0) {
        puts("Wrapping the key\r");
        VornHalCryptoKey* wrapped = nullptr;
        const VornHalCryptoStatus status = vorn_hal_crypto_wrap_key(key, &wrapped);
        // The plain key is released before the status test, so both outcomes drop it. key stays
        // null until the wrapped one takes its place below.
        key_free(&key);
        if (status != VornHalCryptoStatusOk) {
            if (status == VornHalCryptoStatusUnavailable) {
                puts("Key wrapping is unavailable on this device\r");
            } else {
                printf("Wrapping failed: %d\r\n", int(status));
            }
            usage_fail(name, kWriteUsage, nullptr);
            return;
        }
        key = wrapped;
    }
    VornHalCryptoKeySlot slot;
    slot_prefill(&slot, partition, type, id);
    const VornHalCryptoStatus status =
        vorn_hal_crypto_storage_write_ex(key, VornHalCryptoPartition(partition), id, &slot);
    show_status(status, &slot, "write");
    key_free(&key);
}

// ---------- read ----------

void command_read(VornString* args) {
    const char* name = "crypto read";
    VornString* bad = vorn_string_alloc();
    uint32_t partition = 0, type = 0, id = 0;
    // The emptiness test comes first so that a bare "crypto read" gets the read usage, while a
    // wrong partition gets the partition usage.
    if (!vorn_string_empty(args) && !parse_partition(args, &partition, bad)) {
        partition_fail(name, bad);
        vorn_string_free(bad);
        return;
    }
    // An empty bad means no partition word was given. In that case nothing more is parsed and the
    // read usage follows.
    const bool parsed = vorn_string_empty(bad) ? false
                                               : parse_word(args, false, &type) && type <= kTypeMax &&
                                                     parse_word(args, true, &id);
    vorn_string_free(bad);
    if (!parsed) {
        usage_fail(name, kReadUsage, nullptr);
        return;
    }
    VornHalCryptoKeySlot slot;
    slot_prefill(&slot, partition, type, id);
    VornHalCryptoKey* key = nullptr;
    const VornHalCryptoStatus status =
        vorn_hal_crypto_storage_read_ex(&key, &slot, VornHalCryptoPartition(partition), type, id);
    if (status == VornHalCryptoStatusOk) {
        const VornHalCryptoKeySlotHeader* h = &slot.header;
        printf("partition: %d\r\n", int(slot.address.partition));
        printf("magic_number: 0x%08lx\r\n", (unsigned long)h->magic_number);
        printf("key_reserved: 0x%04X\r\n", unsigned(h->reserved));
        // This is the length of the key object that was read, which also sets how many bytes are
        // printed below; the other fields come from the slot header.
        printf("key_size: %d\r\n", int(key->length));
        printf("key_type: %ld\r\n", long(h->type));
        printf("key_type_name: %s\r\n", crypto_command_show_type(h->type));
        printf("key_flags: 0x%08lX\r\n", (unsigned long)h->flags);
        printf("key_id: 0x%08lX\r\n", (unsigned long)h->id);
        printf("key_reserved1: 0x%08lX\r\n", (unsigned long)h->reserved1);
        printf("key_crc32: 0x%08lX\r\n", (unsigned long)h->crc32);
        puts("key_data:\r");
        print_hex_lines(key->data, key->length, 0, nullptr);
        puts("\r");
    }
    show_status(status, &slot, "read");
    key_free(&key);
}

// ---------- gen ----------

void command_gen(VornString* args) {
    const char* name = "crypto gen";
    if (vorn_string_empty(args)) {
        usage_fail(name, kGenBareUsage, nullptr);
        return;
    }
    VornString* bad = vorn_string_alloc();
    uint32_t partition = 0, type = 0, id = 0, wrap = 0;
    if (!parse_partition(args, &partition, bad)) {
        partition_fail(name, bad);
        vorn_string_free(bad);
        return;
    }
    vorn_string_free(bad);
    // The type is only parsed here. Whether a key of that type can be generated is left to the
    // generator, whose InvalidParameter answer is reported below.
    if (!parse_word(args, false, &type) || !parse_word(args, true, &id) || !parse_word(args, true, &wrap)) {
        usage_fail(name, kGenUsage, nullptr);
        return;
    }
    VornHalCryptoKey* priv = nullptr;
    VornHalCryptoStatus status = vorn_hal_crypto_gen_random_key(&priv, type);
    if (status == VornHalCryptoStatusInvalidParameter) {
        printf("Error: Unsupported key type: %ld\r\n", long(type));
        ret_fail();
        return;
    }
    if (status != VornHalCryptoStatusOk) {
        printf("Error: Failed to generate random buffer:: %d\r\n", int(status));
        ret_fail();
        return;
    }
    // Everything that can fail without touching the store comes first: the
    // store only appends, so a public key stored for a private key that then
    // cannot be stored would hold its id for good.
    VornHalCryptoKey* pub = nullptr;
    // Must run before the wrap step, which frees the plain private key. For other types pub stays
    // null, and that later decides whether a public record is stored at all.
    if (is_private_ec(type) && vorn_hal_crypto_gen_asymmetric_pub_key(priv, &pub) != VornHalCryptoStatusOk) {
        puts("Error: Failed to generate public key\r");
        key_free(&priv);
        ret_fail();
        return;
    }
    if (wrap != 0) {
        VornHalCryptoKey* wrapped = nullptr;
        status = vorn_hal_crypto_wrap_key(priv, &wrapped);
        key_free(&priv);
        if (status != VornHalCryptoStatusOk) {
            puts(status == VornHalCryptoStatusUnavailable ? "Error: Key wrapping is unsupported\r"
                                                          : "Error: Key wrapping failed\r");
            key_free(&pub);
            ret_fail();
            return;
        }
        priv = wrapped;
    }
    VornHalCryptoKeySlot slot;
    if (pub != nullptr) {
        // Uses the public key's own type, not the typed one, so a failure line names the right
        // record. Both halves share the id and differ by type.
        slot_prefill(&slot, partition, pub->type, id);
        status = vorn_hal_crypto_storage_write_ex(pub, VornHalCryptoPartition(partition), id, &slot);
        key_free(&pub);
        if (status != VornHalCryptoStatusOk) {
            // One result line per outcome: the private key is not stored
            // behind a failure the host has already been told of.
            puts("Error: Failed to write public key\r");
            show_status(status, &slot, "write");
            key_free(&priv);
            return;
        }
        // No RET line here: the private key's show_status below closes the command, so a
        // successful pair still gives one RET line.
        puts("Generated public key successfully\r");
    }
    // The slot still describes the public record at this point, so it is filled again for the
    // private one.
    slot_prefill(&slot, partition, type, id);
    status = vorn_hal_crypto_storage_write_ex(priv, VornHalCryptoPartition(partition), id, &slot);
    puts(status == VornHalCryptoStatusOk ? "Generated private key successfully\r"
                                         : "Error: Failed to write private key\r");
    show_status(status, &slot, "write");
    key_free(&priv);
}

// ---------- gen_csr ----------

void command_gen_csr(VornString* args) {
    const char* name = "crypto gen_csr";
    VornString* bad = vorn_string_alloc();
    uint32_t partition = 0, id = 0, reserved = 0;
    if (!vorn_string_empty(args) && !parse_partition(args, &partition, bad)) {
        partition_fail(name, bad);
        vorn_string_free(bad);
        return;
    }
    // The reserved word must be present and valid hexadecimal although its value is not used;
    // without it, the first word of the subject would be taken in its place.
    const bool parsed =
        !vorn_string_empty(bad) && parse_word(args, true, &id) && parse_word(args, true, &reserved);
    vorn_string_free(bad);
    // What is left of args is the whole subject, spaces included, so "CN=a, O=b" needs no quotes.
    // 256 characters are accepted and 257 refused.
    if (!parsed || vorn_string_size(args) > CRYPTO_SUBJECT_MAX) {
        usage_fail(name, kGenCsrUsage, nullptr);
        return;
    }
    (void)reserved;
    const char* subject = vorn_string_get_cstr(args);
    // A missing subject is not an error: the command warns and goes on with the default.
    if (vorn_string_empty(args)) {
        puts("Warning: Subject name is required for CSR generation\r");
        subject = kDefaultSubject;
        printf("Using default subject name: %s\r\n", subject);
    }
    VornHalCryptoKey* priv = nullptr;
    VornHalCryptoKey* pub = nullptr;
    VornHalCryptoKey* csr = nullptr;
    VornHalCryptoKey* wrapped = nullptr;
    VornHalCryptoStatus status = vorn_hal_crypto_gen_random_key(&priv, VornHalCryptoKeyTypeEcdsaPriv256);
    if (status != VornHalCryptoStatusOk) {
        printf("Error: Failed to generate random key: %d\r\n", int(status));
        ret_fail();
        return;
    }
    // As in gen: compute everything first, then store, so that a failure
    // leaves no half-provisioned id behind.
    if (vorn_hal_crypto_gen_asymmetric_pub_key(priv, &pub) != VornHalCryptoStatusOk) {
        puts("Error: Failed to generate public key\r");
        key_free(&priv);
        ret_fail();
        return;
    }
    // Made from the plain private key, ahead of the wrap attempt below.
    if (vorn_hal_crypto_gen_csr_der_ecdsa256(priv, &csr, subject) != VornHalCryptoStatusOk) {
        puts("Error: Failed to generate CSR\r");
        key_free(&priv);
        key_free(&pub);
        ret_fail();
        return;
    }
    // Kept apart from status, which the store calls overwrite; the choice of the key to store
    // depends on it further down.
    const VornHalCryptoStatus wrap_status = vorn_hal_crypto_wrap_key(priv, &wrapped);
    if (wrap_status != VornHalCryptoStatusOk && wrap_status != VornHalCryptoStatusUnavailable) {
        // A failing wrap engine on a chip that has one: storing the raw key
        // instead would silently downgrade the device key.
        printf("Error wrapping key: %d\r\n", int(wrap_status));
        key_free(&priv);
        key_free(&pub);
        key_free(&csr);
        ret_fail();
        return;
    }
    VornHalCryptoKeySlot slot;
    const VornHalCryptoPartition part = VornHalCryptoPartition(partition);
    slot_prefill(&slot, partition, pub->type, id);
    status = vorn_hal_crypto_storage_write_ex(pub, part, id, &slot);
    // Each record gets its own result line here, unlike in command_gen. A full success prints
    // "RET: 0" three times, and after a failed store no later record is attempted.
    show_status(status, &slot, "write pub key");
    if (status != VornHalCryptoStatusOk) {
        puts("Error: Failed to save public key\r");
    } else {
        puts("Generated public key successfully\r");
        slot_prefill(&slot, partition, csr->type, id);
        status = vorn_hal_crypto_storage_write_ex(csr, part, id, &slot);
        show_status(status, &slot, "write CSR");
    }
    // True only if both the public key and the CSR were stored, as status carries the latest store
    // result.
    if (status == VornHalCryptoStatusOk) {
        puts("Generated CSR successfully\r");
        if (wrap_status == VornHalCryptoStatusUnavailable) puts("Key wrapping is unsupported\r");
        // Without wrapping support wrapped is null, and the private key is stored as generated.
        const VornHalCryptoKey* stored = wrapped != nullptr ? wrapped : priv;
        slot_prefill(&slot, partition, stored->type, id);
        status = vorn_hal_crypto_storage_write_ex(stored, part, id, &slot);
        if (status == VornHalCryptoStatusOk) puts("Generated private key successfully\r");
        show_status(status, &slot, "write private key");
    }
    // The store phase has no early return, so it ends in this one cleanup. wrapped may be null,
    // which key_free accepts.
    key_free(&priv);
    key_free(&pub);
    key_free(&csr);
    key_free(&wrapped);
}

// ---------- list ----------

void command_list(VornString* args) {
    const char* name = "crypto list";
    VornString* bad = vorn_string_alloc();
    uint32_t partition = 0;
    // Noted before parsing, which takes the word out of args; it decides between the list usage
    // and the partition usage.
    const bool empty = vorn_string_empty(args);
    const bool ok = !empty && parse_partition(args, &partition, bad);
    if (!ok) {
        if (empty) {
            usage_fail(name, kListUsage, nullptr);
        } else {
            partition_fail(name, bad);
        }
        vorn_string_free(bad);
        return;
    }
    vorn_string_free(bad);
    puts("\t<part>\t<type>\t<id>\r");
    // A damaged slot gets its failure line and the listing goes on behind it (the iterator steps past
    // it), so one bad slot hides no key; the closing line says whether any was damaged. A read error
    // leaves the iterator where it was and ends the listing there.
    bool damaged = false;
    VornHalCryptoKeyIter iter = vorn_hal_crypto_key_iter_init(VornHalCryptoPartition(partition));
    for (;;) {
        VornHalCryptoKey* key = nullptr;
        VornHalCryptoKeySlot slot;
        // Set afresh each round, so a failure line cannot show the type and id of the key listed
        // before it.
        slot_prefill(&slot, partition, 0, 0);
        const VornHalCryptoStatus status = vorn_hal_crypto_key_iter_get_and_advance(&iter, &key, &slot);
        if (status == VornHalCryptoStatusOk) {
            printf("key:\t%d\t%d\t0x%08lX\r\n", int(slot.address.partition), int(slot.header.type),
                   (unsigned long)slot.header.id);
            key_free(&key);
            continue;
        }
        key_free(&key);
        if (status == VornHalCryptoStatusErrorCrc) {
            show_failure(status, &slot, "read");
            damaged = true;
            continue;
        }
        // Both statuses count as the normal end of the listing, so only an earlier damaged slot
        // turns the result into "RET: 1".
        if (status == VornHalCryptoStatusNotFound || status == VornHalCryptoStatusStorageFull) {
            puts(damaged ? "RET: 1\r" : "RET: 0\r");
        } else {
            // Status cannot be Ok here, so this prints the error and "RET: 1", even if the slots
            // before it were sound.
            show_status(status, &slot, "read");
        }
        return;
    }
}

}  // namespace

extern "C" const char* crypto_command_show_type(VornHalCryptoKeyType type) {
    // The bound matters because command_read passes the type from the stored header, not the
    // checked one from the command line.
    return type <= kTypeMax ? kTypeNames[type] : "Unknown type";
}

extern "C" bool crypto_command_type_is_secret(VornHalCryptoKeyType type) {
    // The range test relies on the numbering: types 0 to 8 are the AES, HMAC and private ECDSA
    // keys. A secret type added above 8 has to be named here as well, or the dump will show its
    // data.
    return type <= VornHalCryptoKeyTypeEcdsaPriv256 || type == VornHalCryptoKeyTypeMatterAttestation ||
           type == VornHalCryptoKeyTypeMatterSetup;
}

// Written out by hand, so a sub-command added to crypto_command needs its line here too.
extern "C" void crypto_command_print_usage(void) {
    puts("Usage:\r");
    puts("crypto <cmd> <args>\r");
    puts("Cmd list:\r");
    puts("\tcrypto wipe <partition> Clear crypto storage.\r");
    puts("\tcrypto dump Dump crypto storage.\r");
    puts("\tcrypto read <partition> <type> <id: in HEX> Read key from NWP flash.\r");
    puts(
        "\tcrypto write <partition> <type> <id: in HEX> <wrap: 0 or 1> <size> <data: in Byte> Write key to "
        "NWP "
        "flash\r");
    puts("\tcrypto gen <partition> <type> <id: in HEX> <wrap: 0 or 1> Generate key from NWP flash\r");
    puts(
        "\tcrypto gen_csr <partition> <id: in HEX> <reserved: in HEX> <subject_name> Generate CSR from NWP "
        "flash\r");
    puts("\tcrypto list <partition> List keys from NWP flash\r");
    puts("\t\t<partition> 0-partition_main, 1-partition_user.\r");
}

extern "C" void crypto_command(PipeSide* pipe, VornString* args, void* context) {
    (void)pipe;
    (void)context;
    vorn_check(args != nullptr);
    // Held across the whole sub-command. Handlers leave by returning, so the matching close at the
    // end is reached.
    vorn_record_open(kWifiRecord);
    VornString* command = vorn_string_alloc();
    // Removes the sub-command's name, so each handler finds its own first argument at the front of
    // args.
    const bool have = args_read_string_and_trim(args, command);
    struct Entry {
        const char* name;
        void (*run)(VornString* args);
    };
    static const Entry kCommands[] = {
        {"wipe", command_wipe}, {"write", command_write},     {"read", command_read},
        {"gen", command_gen},   {"gen_csr", command_gen_csr}, {"list", command_list},
    };
    bool done = false;
    // Handled apart from the table because command_dump takes no arguments and does not fit the
    // run signature.
    if (have && vorn_string_equal_str(command, "dump")) {
        command_dump();
        done = true;
    }
    for (size_t i = 0; have && !done && i < sizeof kCommands / sizeof kCommands[0]; ++i) {
        if (vorn_string_equal_str(command, kCommands[i].name)) {
            kCommands[i].run(args);
            done = true;
        }
    }
    // Reached for a missing word as well as an unknown one.
    if (!done) crypto_command_print_usage();
    vorn_string_free(command);
    vorn_record_close(kWifiRecord);
}

// The input of the channel targets: the messages one host sends on a channel, back to back, each
// [size: 2 bytes LE] then min(size, what is left) payload bytes, so that a message may also claim more than
// the input holds (the payload is then cut short, as a size the channel refuses).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

struct FuzzFrame {
    const uint8_t* data;
    size_t size;
};

inline std::vector<FuzzFrame> fuzz_frames_split(const uint8_t* data, size_t size, size_t max_frames) {
    std::vector<FuzzFrame> frames;
    size_t at = 0;
    while (at + 2 <= size && frames.size() < max_frames) {
        size_t length = size_t(data[at]) | size_t(data[at + 1]) << 8;
        at += 2;
        if (length > size - at) length = size - at;
        frames.push_back(FuzzFrame{data + at, length});
        at += length;
    }
    return frames;
}

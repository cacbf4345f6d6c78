// lwIP built with the firmware's options, through calls that need no
// operating-system port: IPv6 address text and the Internet checksum.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "lwip/def.h"
#include "lwip/inet_chksum.h"
#include "lwip/ip6_addr.h"

namespace {

TEST(LwipIp6Address, TextRoundTripAndWordLayout) {
    struct Case {
        const char* text;
        const char* canonical;  // lwIP writes upper-case hex and shortens one zero run
        uint32_t words[4];      // host order
        bool link_local;
        bool multicast;
    };
    const Case cases[] = {
        {"fe80::1", "FE80::1", {0xfe800000u, 0, 0, 1}, true, false},
        {"2001:db8::8a2e:370:7334",
         "2001:DB8::8A2E:370:7334",
         {0x20010db8u, 0, 0x00008a2eu, 0x03707334u},
         false,
         false},
        {"ff02::1:ff00:1", "FF02::1:FF00:1", {0xff020000u, 0, 1, 0xff000001u}, false, true},
        {"2001:db8:0:1:2:3:4:5",
         "2001:DB8:0:1:2:3:4:5",
         {0x20010db8u, 1, 0x00020003u, 0x00040005u},
         false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ip6_addr_t address;
        ASSERT_EQ(ip6addr_aton(c.text, &address), 1);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(lwip_ntohl(address.addr[i]), c.words[i]) << "word " << i;
        }
        EXPECT_EQ(ip6_addr_islinklocal(&address) != 0, c.link_local);
        EXPECT_EQ(ip6_addr_ismulticast(&address) != 0, c.multicast);

        char text[IP6ADDR_STRLEN_MAX];
        ASSERT_NE(ip6addr_ntoa_r(&address, text, sizeof(text)), nullptr);
        EXPECT_STREQ(text, c.canonical);
        ip6_addr_t again;
        ASSERT_EQ(ip6addr_aton(text, &again), 1);
        EXPECT_TRUE(ip6_addr_cmp_zoneless(&again, &address));
    }
}

TEST(LwipChecksum, Rfc1071Example) {
    // RFC 1071 section 3: the one's-complement sum of these bytes is 0xddf2.
    const uint8_t data[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    const uint16_t checksum = inet_chksum(data, sizeof(data));
    EXPECT_EQ(lwip_ntohs(checksum), 0x220d);
}

}  // namespace

#include "support/signed_reply.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace qor_bench {

std::string md5_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1 || length != 16) {
        throw std::runtime_error("OpenSSL MD5 failed");
    }
    static const char hex[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0xA7 gives "A7".
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0x0F];
    }
    return text;
}

std::string signed_reply(const std::string& body, const std::string& key) { return "@" + md5_hex(body + key) + body; }

std::string json_body(std::size_t size) {
    const std::string head = "{\"data\":\"";
    const std::string tail = "\"}";
    // A size below the 11 bytes of head and tail is raised to 11, giving empty data.
    if (size < head.size() + tail.size()) size = head.size() + tail.size();
    std::string body = head;
    // For size 16 this adds 5 letters, "abcde", to the 9 bytes of head, leaving 2 for the tail.
    for (std::size_t i = 0; body.size() + tail.size() < size; ++i) body += static_cast<char>('a' + i % 26);
    return body + tail;
}

}  // namespace qor_bench

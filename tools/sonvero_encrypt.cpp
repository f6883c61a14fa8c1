// sonvero-encrypt: prints the "ENC:" value of the text read from standard input, for the
// configuration file. The passphrase comes from $SONVERO_CONFIG_PASSPHRASE, the same variable
// the service reads when it loads the configuration.
//
//   printf '%s' "$OPENAI_API_KEY" | SONVERO_CONFIG_PASSPHRASE=... build/sonvero-encrypt
//
// One final line ending of the input (\n or \r\n) is dropped, so `echo text |` works too.

#include <cstdio>
#include <exception>
#include <iostream>
#include <iterator>
#include <string>

#include "config/crypto.hpp"

int main(int argc, char** argv) {
    if (argc > 1) {
        std::cerr << "usage: " << argv[0] << " < plaintext\n"
                  << "Reads the text to encrypt from standard input and the passphrase from "
                  << sonvero::CONFIG_PASSPHRASE_ENV << "; prints the ENC: value.\n";
        return 2;
    }
    std::string text(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>{});
    if (std::cin.bad()) {
        std::cerr << "sonvero-encrypt: cannot read standard input\n";
        return 1;
    }
    if (text.ends_with('\n')) text.pop_back();
    if (text.ends_with('\r')) text.pop_back();
    try {
        std::cout << sonvero::encrypt_value(text) << '\n';
    } catch (const std::exception& e) {
        std::cerr << "sonvero-encrypt: " << e.what() << '\n';
        return 1;
    }
    return std::cout.flush() ? 0 : 1;
}

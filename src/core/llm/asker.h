// The asker: a short question to a language model, a short answer back. The judge talks to the
// embedded model only through this, so it can be driven by a scripted asker in tests.
#pragma once
#include <cstdint>
#include <string>

namespace nimbrel {

class Asker {
public:
    virtual ~Asker() = default;
    // The model's answer to one question; failures throw the client's own error kind.
    virtual std::string ask(const std::string& system, const std::string& user, int max_tokens = 80) = 0;
    // Tokens generated over every answer so far.
    virtual std::int64_t tokens() const = 0;
};

}  // namespace nimbrel

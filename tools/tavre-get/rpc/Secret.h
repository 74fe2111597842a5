// The RPC secret, compared so that the time taken tells nothing about the guess.
#pragma once
#include <string>

class Secret {
public:
    Secret() = default;
    explicit Secret(std::string value) : m_value(std::move(value)) {}

    bool Empty() const { return m_value.empty(); }
    // Constant time in the secret's length and the guess's length.
    bool Matches(const std::string& guess) const;

private:
    std::string m_value;
};

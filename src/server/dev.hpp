#pragma once
// The development values of the mode "dev": a password of four lower-case letters, a mnemonic of twelve
// BIP-39 English words and the accounts that mnemonic gives (account i at m/44'/60'/0'/0/i). Account 0 is the
// development validator: the node account of a development node, funded in the development genesis.
// Never use any of them for anything of value: they are published with the source.
#include <array>
#include <cstdint>
#include <string_view>

namespace vyn::server::dev {

inline constexpr std::string_view kPassword = "test";
inline constexpr std::string_view kMnemonic =
    "legal nerve gate bunker level aim jewel trophy cabbage insane equal leader";
inline constexpr std::string_view kValidator = "0x3d6c75A5b56eE5C3613fAc4eC49b3Cef8A21C2D4";

// Address and private key of the mnemonic's first ten accounts.
struct Account {
  std::string_view address;
  std::string_view key;
};
inline constexpr std::array<Account, 10> kAccounts{{
    {"0x3d6c75A5b56eE5C3613fAc4eC49b3Cef8A21C2D4", "07fb638556e9e6aa7f8b7737fba28ee1cc3157bc98fc99edfcaab3260e18b220"},
    {"0x4252Ae3e0F94cF2a09DDAEC46DA79Ef1bace166c", "d9c5bc173fd27782b559f762899f9eb75a0c0e6419f42d94fe7aa003f02051d7"},
    {"0x7469Ca2e93542d954965436Ed946f1ea5B60E980", "ca479f94a587ab85e0ab25239abd3ee0fe038cfde14a7eccf5a8e1ecff1a8ff6"},
    {"0x6a67014DBDcAb7dF63713f9c8C9a67F5651b788B", "730bc427862bf51b17372c2c325169013850d742032b2c3f282d49bbe347fafa"},
    {"0x2B639F961a50049ADE769FFF71c63196B5949c5D", "50f7c8e84c5855c6f95c5d319db306e6b6d5e00608cecc903bc5477f4a265de5"},
    {"0x3d8F1D034e185b74603245BcB7fF9B742B75C697", "769099809a35cf185d007188685ca7a7a3f7847f33659463c5653d85c8889daa"},
    {"0x5e40ABD185CAFD0F3b3BF08D6eB9842EBB920f69", "e3517d9c6320f9f834407f50b138a76b15c786dcbbc1b9911647d211821d8d94"},
    {"0x8D387b5B179C90A84eB04B477644e3DF758370AE", "06051f21213805b54149a4856b3a4b2d2180347a4bdf5ccf71fad5d99e14c44c"},
    {"0x0376E55b166bbA236878D838D03972122D812aB5", "3ac4f0c875675f0c0dc2a55c3760a7ec9199739a692152ac4f921610a00f4f73"},
    {"0xa08A7cd0C6D1d5Da839187D50f26c177d9EB2D33", "40c2abc923ac6caca6115645504541b809966ab299aa178c77956403e9011420"},
}};

// The development validator's scrypt cost (the standard N of 262144 takes a second per key).
inline constexpr uint64_t kScryptN = 16384;

}  // namespace vyn::server::dev

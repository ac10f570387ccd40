// minisign keys and signatures made by the real minisign tool, verified by the update component.
#include <gtest/gtest.h>

#include <sstream>

#include "support/test_app.h"
#include "support/updates_support.h"
#include "updates/minisign.h"

namespace velmora {
namespace {

using testing_support::base64;

class UpdatesMinisign : public ::testing::Test {
protected:
    // It has to stay above keys: members are initialised in declaration order, and make_keys needs
    // this path.
    testing_support::TempDir dir;
    testing_support::MinisignKeys keys = testing_support::make_keys(dir.path(), "maker");
    // The explicit length of 32 takes in the nul and the text after it; without it the string
    // would end after "bytes", at 21.
    std::string package = std::string("velmora package bytes\0with a nul", 32) + std::string(100000, 'x');

    updates::PublicKey key() {
        auto k = updates::parse_public_key(keys.pubkey);
        EXPECT_TRUE(k) << (k ? "" : k.error());
        // A key that does not parse is recorded as a failure and replaced by a default one, so the
        // test carries on.
        return k.value_or(updates::PublicKey{});
    }
    // The .minisig file's lines.
    std::vector<std::string> sig_lines(const std::string& sig_b64) {
        auto file = updates::base64_decode(sig_b64).value();
        std::vector<std::string> out;
        std::stringstream in(file);
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    // The reverse of sig_lines: it restores the newlines and encodes again, so an edited signature
    // is still valid Base64 and is refused for the edit itself.
    std::string join(const std::vector<std::string>& lines) {
        std::string out;
        for (const auto& l : lines) out += l + "\n";
        return base64(out);
    }
};

TEST_F(UpdatesMinisign, ConfiguredKeyIsTheBase64OfTheTwoLineFile) {
    EXPECT_EQ(keys.pubkey.size(), 152u);
    EXPECT_TRUE(updates::parse_public_key("  " + keys.pubkey + "\n"));
    // "RWQ=" decodes, but to two bytes, too few for a key. The first 100 characters are 25 full
    // Base64 groups, so they decode to 75 bytes of a file cut short.
    for (std::string bad : {std::string(""), std::string("not base64!"), base64("just one line\n"),
                            base64("untrusted comment: x\nRWQ=\n"), keys.pubkey.substr(0, 100)}) {
        auto k = updates::parse_public_key(bad);
        ASSERT_FALSE(k) << bad;
        EXPECT_EQ(k.error(), "the update public key is not a minisign public key");
    }
}

TEST_F(UpdatesMinisign, SignaturesFromMinisignVerify) {
    EXPECT_TRUE(updates::verify(key(), package, testing_support::sign(keys, package, dir.path())));
    EXPECT_TRUE(updates::verify(key(), package, testing_support::sign(keys, package, dir.path(), /*legacy=*/true)));
    // An empty package can be signed and verified like any other.
    EXPECT_TRUE(updates::verify(key(), "", testing_support::sign(keys, "", dir.path())));
}

TEST_F(UpdatesMinisign, RefusesWhatWasNotSignedByThisKey) {
    auto sig = testing_support::sign(keys, package, dir.path());
    auto legacy = testing_support::sign(keys, package, dir.path(), true);
    std::string changed = package;
    // Flips the lowest bit of one filler byte, 'x' to 'y', and keeps the length.
    changed[50000] ^= 1;
    auto other = testing_support::make_keys(dir.path(), "other");
    auto other_sig = testing_support::sign(other, package, dir.path());

    auto lines = sig_lines(sig);
    auto forged_comment = lines;
    forged_comment[2] = "trusted comment: velmora 9.9.9";
    auto swapped_global = lines;
    // This global signature is made with the right key, but for another file's signature line, so
    // it does not fit this one.
    swapped_global[3] = sig_lines(testing_support::sign(keys, "other bytes", dir.path()))[3];

    struct Case {
        const char* what;
        std::string bytes, signature, error;
    };
    const std::string mismatch = "the update's signature does not match its contents";
    const std::string malformed = "the update's signature is not a minisign signature";
    // A broken layout is told apart from a wrong signature. The unknown algorithm case replaces
    // only the first two decoded bytes with "Xx", so the length stays right and the algorithm
    // alone is refused.
    const Case cases[] = {
        {"a changed byte", changed, sig, mismatch},
        {"a changed byte, legacy signature", changed, legacy, mismatch},
        {"a truncated package", package.substr(0, package.size() - 1), sig, mismatch},
        {"another key", package, other_sig, "the update was signed with another key than this build's"},
        {"a forged trusted comment", package, join(forged_comment),
         "the update's signature has a forged trusted comment"},
        {"another file's global signature", package, join(swapped_global),
         "the update's signature has a forged trusted comment"},
        {"not Base64", package, "%%%", malformed},
        {"two lines only", package, join({lines[0], lines[1]}), malformed},
        {"no trusted comment", package, join({lines[0], lines[1], "comment: x", lines[3]}), malformed},
        {"a short signature", package, join({lines[0], lines[1].substr(0, 40), lines[2], lines[3]}), malformed},
        {"an unknown algorithm", package,
         join({lines[0], base64("Xx" + updates::base64_decode(lines[1])->substr(2)), lines[2], lines[3]}), malformed},
        {"the plain file instead of Base64", package, updates::base64_decode(sig).value(), malformed},
    };
    for (const auto& c : cases) {
        auto r = updates::verify(key(), c.bytes, c.signature);
        // The assertion ends the test here if verify succeeds, since there would be no error to
        // read.
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.error) << c.what;
    }
}

}  // namespace
}  // namespace velmora

// minisign keys and signatures, as the update feed and the build configuration give them. The key below
// signed one file, once (its secret half is gone): no other bytes may ever verify under it, whatever the
// signature text says, and neither a key nor a signature text can make the verifier misbehave.
#include <cstdint>
#include <string>

#include "fuzz.h"
#include "updates/minisign.h"
#include "util/base64.h"

using namespace velmora::updates;

namespace {

constexpr std::string_view kKey = "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRUQ1RTM1MkQ2OUFDMDMyRgpSV1F2QTZ4cExUVmU3U3ZOQVhDT0JGTUE2MzhWWll4Q0lKSlNxZFNIczRrby85aGpHY1RRUmtrNQo=";
constexpr std::string_view kSignedFile = "velmora fuzz seed package\n";
// The file's signatures: the prehashed kind and the legacy kind.
constexpr std::string_view kPrehashed = "dW50cnVzdGVkIGNvbW1lbnQ6IHNpZ25hdHVyZSBmcm9tIG1pbmlzaWduIHNlY3JldCBrZXkKUlVRdkE2eHBMVFZlN2VoQzZremRhMVhFVDZuVWFhTkx2RTlWckVuVnlnei9TQWNLRXJyUlBIUG9DQ3ZxK3RFcDQvYW82dzVoUm5ySXYyQ1dNSlE1OEtXbUt0ZEhRdkxBQVFRPQp0cnVzdGVkIGNvbW1lbnQ6IGZ1enogc2VlZAo3eFZEeUJrT3p2bU9MVVBSd2FuWitTaEhDdkRPdE5pYmExWVVSSkVRc1JjRmtNVjVQanVyK0NpdzR5U000S3FEdkx3VTlVVmt1b1BKOTVaTkZ2OW1Ddz09Cg==";
constexpr std::string_view kLegacy = "dW50cnVzdGVkIGNvbW1lbnQ6IHNpZ25hdHVyZSBmcm9tIG1pbmlzaWduIHNlY3JldCBrZXkKUldRdkE2eHBMVFZlN2JDWWw2ZTZ3SjV4cmFRSHJobUc1OGdaYmFTVjFvYTFpWS9wdTg1WTJXWTl0b2RyajdJek9memllcitzZUI0WWFYTXpIaFpkbWZRMWRXLzA5WVFibHdzPQp0cnVzdGVkIGNvbW1lbnQ6IGxlZ2FjeSBzZWVkCmRsMnBjdGQxUFJvOTZtb3JkL3NLbFRETnA1eUI3R0Ixd05ZUjU0dVp5L0ZOVmxyamlRT2U1WC9vdDc1WUdubmtzaWVmTVZMTTB4c041eTh2M2RVbUJ3PT0K";

const PublicKey& fixed_key() {
    static const PublicKey key = [] {
        auto k = parse_public_key(kKey);
        FUZZ_CHECK(k.has_value());
        return *k;
    }();
    return key;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The target means something only while the real signatures verify.
    FUZZ_CHECK(verify(fixed_key(), kSignedFile, kPrehashed).has_value());
    FUZZ_CHECK(verify(fixed_key(), kSignedFile, kLegacy).has_value());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view rest = fuzz::text_of(data, size);
    std::string_view key_text = fuzz::next_part(rest);
    std::string_view signature = fuzz::next_part(rest);
    std::string_view bytes = rest;

    if (verify(fixed_key(), bytes, signature)) FUZZ_CHECK(bytes == kSignedFile);
    // The real signatures never vouch for other bytes.
    if (bytes != kSignedFile) {
        FUZZ_CHECK(!verify(fixed_key(), bytes, kPrehashed));
        FUZZ_CHECK(!verify(fixed_key(), bytes, kLegacy));
    }
    if (auto key = parse_public_key(key_text)) {
        auto checked = verify(*key, bytes, signature);
        if (!checked) FUZZ_CHECK(!checked.error().empty());
    } else {
        FUZZ_CHECK(!key.error().empty());
    }

    // Base64 back and forth.
    auto decoded = base64_decode(util::base64(bytes));
    FUZZ_CHECK(decoded.has_value() && *decoded == bytes);
    return 0;
}

#include "pkcs12_work_factor.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>

namespace credentials {
namespace {

template <typename T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using PbeParamPtr = std::unique_ptr<PBEPARAM, Freer<PBEPARAM, PBEPARAM_free>>;
using Pbe2ParamPtr = std::unique_ptr<PBE2PARAM, Freer<PBE2PARAM, PBE2PARAM_free>>;
using Pbkdf2ParamPtr = std::unique_ptr<PBKDF2PARAM, Freer<PBKDF2PARAM, PBKDF2PARAM_free>>;
using ScryptParamsPtr = std::unique_ptr<SCRYPT_PARAMS, Freer<SCRYPT_PARAMS, SCRYPT_PARAMS_free>>;

void freeBags(STACK_OF(PKCS12_SAFEBAG) * bags) {
  sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
}
void freeSafes(STACK_OF(PKCS7) * safes) {
  sk_PKCS7_pop_free(safes, PKCS7_free);
}
using BagsPtr = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), Freer<STACK_OF(PKCS12_SAFEBAG), freeBags>>;
using SafesPtr = std::unique_ptr<STACK_OF(PKCS7), Freer<STACK_OF(PKCS7), freeSafes>>;

// A count as OpenSSL will use it: absent is 1, and so is anything below (it then runs no extra
// round). A count too large for 64 bits cannot be afforded.
std::optional<int64_t> countOf(const ASN1_INTEGER* value) {
  if (value == nullptr) return 1;
  int64_t count = 0;
  if (ASN1_INTEGER_get_int64(&count, value) != 1) return std::nullopt;
  return count < 1 ? 1 : count;
}

class Budget {
 public:
  // Adds the cost of `times` derivations of `count` iterations; an error once the archive asks for
  // more than it may.
  common::Error charge(std::optional<int64_t> count, const char* what, int times = 1) {
    if (!count || *count > (kMaxPkcs12Iterations - spent_) / times) {
      ERR_clear_error();
      if (!count) return common::errorf("pkcs12: {} asks for an iteration count beyond 64 bits", what);
      return common::errorf("pkcs12: {} asks for {} iterations, the archive may use {} in all", what, *count,
                            kMaxPkcs12Iterations);
    }
    spent_ += *count * times;
    return {};
  }

 private:
  int64_t spent_ = 0;
};

// scrypt's work is N block mixes of r blocks, p times over; any factor out of range is too much.
std::optional<int64_t> scryptCost(const SCRYPT_PARAMS& params) {
  int64_t cost = 1;
  for (const ASN1_INTEGER* factor :
       {params.costParameter, params.blockSize, params.parallelizationParameter}) {
    auto value = countOf(factor);
    if (!value || *value > kMaxPkcs12Iterations) return std::nullopt;
    cost *= *value;
    if (cost > kMaxPkcs12Iterations) return cost;
  }
  return cost;
}

// The cost of the key derivation of one password-based encryption algorithm. Algorithms that are no
// password-based encryption cost nothing here (OpenSSL refuses them without deriving anything).
common::Error chargeEncryption(const X509_ALGOR* algorithm, const char* what, Budget& budget, int times = 1) {
  if (algorithm == nullptr || algorithm->parameter == nullptr) return {};
  const int nid = OBJ_obj2nid(algorithm->algorithm);
  if (nid == NID_pbes2) {
    Pbe2ParamPtr pbes2(
        static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), algorithm->parameter)));
    if (!pbes2 || pbes2->keyfunc == nullptr || pbes2->keyfunc->parameter == nullptr) return {};
    const int kdf = OBJ_obj2nid(pbes2->keyfunc->algorithm);
    if (kdf == NID_id_pbkdf2) {
      Pbkdf2ParamPtr params(static_cast<PBKDF2PARAM*>(
          ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbes2->keyfunc->parameter)));
      return params ? budget.charge(countOf(params->iter), what, times) : common::Error{};
    }
    if (kdf == NID_id_scrypt) {
      ScryptParamsPtr params(static_cast<SCRYPT_PARAMS*>(
          ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(SCRYPT_PARAMS), pbes2->keyfunc->parameter)));
      return params ? budget.charge(scryptCost(*params), what, times) : common::Error{};
    }
    return {};
  }
  // PKCS #12's own and PKCS #5 v1.5 schemes share one parameter form.
  if (EVP_PBE_find(EVP_PBE_TYPE_OUTER, nid, nullptr, nullptr, nullptr) != 1) return {};
  PbeParamPtr params(
      static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), algorithm->parameter)));
  return params ? budget.charge(countOf(params->iter), what, times) : common::Error{};
}

common::Error chargeBags(const STACK_OF(PKCS12_SAFEBAG) * bags, Budget& budget) {
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
      case NID_pkcs8ShroudedKeyBag: {
        const X509_ALGOR* algorithm = nullptr;
        X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &algorithm, nullptr);
        if (auto err = chargeEncryption(algorithm, "a key's encryption", budget)) return err;
        break;
      }
      case NID_safeContentsBag:
        if (auto err = chargeBags(PKCS12_SAFEBAG_get0_safes(bag), budget)) return err;
        break;
      default:
        break;
    }
  }
  return {};
}

// The password PKCS12_parse will use for an empty one: none when there is no MAC or it verifies
// without, else "" when it verifies with it. Unset when neither verifies: nothing will be opened.
std::optional<const char*> emptyPassword(PKCS12* archive) {
  if (!PKCS12_mac_present(archive) || PKCS12_verify_mac(archive, nullptr, 0) == 1) return nullptr;
  if (PKCS12_verify_mac(archive, "", 0) == 1) return "";
  return std::nullopt;
}

}  // namespace

common::Error checkPkcs12WorkFactor(PKCS12* archive) {
  Budget budget;
  if (PKCS12_mac_present(archive)) {
    const ASN1_INTEGER* iterations = nullptr;
    PKCS12_get0_mac(nullptr, nullptr, nullptr, &iterations, archive);
    // Verified with no password and then with the empty one, here and again when the archive is read.
    if (auto err = budget.charge(countOf(iterations), "the MAC", 4)) return err;
  }
  const std::optional<const char*> password = emptyPassword(archive);
  if (!password) {
    ERR_clear_error();
    return {};
  }
  SafesPtr safes(PKCS12_unpack_authsafes(archive));
  for (int i = 0; safes && i < sk_PKCS7_num(safes.get()); ++i) {
    PKCS7* safe = sk_PKCS7_value(safes.get(), i);
    BagsPtr bags;
    switch (OBJ_obj2nid(safe->type)) {
      case NID_pkcs7_data:
        bags.reset(PKCS12_unpack_p7data(safe));
        break;
      case NID_pkcs7_encrypted:
        if (safe->d.encrypted == nullptr || safe->d.encrypted->enc_data == nullptr) break;
        // Opened here and again when the archive is read.
        if (auto err =
                chargeEncryption(safe->d.encrypted->enc_data->algorithm, "an encrypted safe", budget, 2)) {
          return err;
        }
        bags.reset(PKCS12_unpack_p7encdata(safe, *password, -1));
        break;
      default:
        break;
    }
    if (!bags) continue;
    if (auto err = chargeBags(bags.get(), budget)) return err;
  }
  ERR_clear_error();
  return {};
}

}  // namespace credentials

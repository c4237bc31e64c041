"""Throwaway certificate authority for the lab emulator.

Every emulator run makes a fresh CA and issues its server certificates from it; the tests hand the
CA's PEM to the client (SSL_CERT_FILE for the service, the session's RootCa for nodes). Nothing
here is meant to outlive a test run.
"""
import datetime
import ipaddress

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID


def _name(common_name):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def _validity(builder, not_before=None, not_after=None):
    now = datetime.datetime.now(datetime.timezone.utc)
    # Backdated a little so a clock that is slightly off does not reject a fresh certificate.
    return builder.not_valid_before(not_before or now - datetime.timedelta(hours=1)).not_valid_after(
        not_after or now + datetime.timedelta(days=2))


def _key_pem(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


class CertificateAuthority:
    """A P-256 CA that issues leaf certificates for host names and IP addresses."""

    def __init__(self, common_name="darorod lab CA"):
        self.key = ec.generate_private_key(ec.SECP256R1())
        name = _name(common_name)
        builder = _validity(x509.CertificateBuilder().subject_name(name).issuer_name(name))
        builder = builder.public_key(self.key.public_key()).serial_number(x509.random_serial_number())
        builder = builder.add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        builder = builder.add_extension(
            x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True, content_commitment=False,
                          key_encipherment=False, data_encipherment=False, key_agreement=False,
                          encipher_only=False, decipher_only=False), critical=True)
        builder = builder.add_extension(x509.SubjectKeyIdentifier.from_public_key(self.key.public_key()),
                                        critical=False)
        self.cert = builder.sign(self.key, hashes.SHA256())

    @property
    def cert_pem(self):
        return self.cert.public_bytes(serialization.Encoding.PEM)

    def issue(self, common_name, dns_names=(), ip_addresses=(), client=False, not_before=None, not_after=None):
        """Returns (key_pem, cert_pem) of a new leaf; `client` makes a TLS client certificate.
        `not_before`/`not_after` (aware datetimes) replace the default validity of now -1 h to +2 days,
        e.g. to issue an expired or a not yet valid certificate."""
        key = ec.generate_private_key(ec.SECP256R1())
        builder = _validity(x509.CertificateBuilder().subject_name(_name(common_name)), not_before, not_after)
        builder = builder.issuer_name(self.cert.subject).public_key(key.public_key())
        builder = builder.serial_number(x509.random_serial_number())
        builder = builder.add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        usage = ExtendedKeyUsageOID.CLIENT_AUTH if client else ExtendedKeyUsageOID.SERVER_AUTH
        builder = builder.add_extension(x509.ExtendedKeyUsage([usage]), critical=False)
        alt = [x509.DNSName(n) for n in dns_names] + [x509.IPAddress(ipaddress.ip_address(a)) for a in ip_addresses]
        if alt:
            builder = builder.add_extension(x509.SubjectAlternativeName(alt), critical=False)
        builder = builder.add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(self.key.public_key()), critical=False)
        cert = builder.sign(self.key, hashes.SHA256())
        return _key_pem(key), cert.public_bytes(serialization.Encoding.PEM)

    def write_cert(self, path):
        with open(path, "wb") as f:
            f.write(self.cert_pem)

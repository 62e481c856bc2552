<?php
// Verifies a Coffer deposit callback (PHP 7.4+ without extensions beyond the default json).
//
// Usage: php verify.php KEY_FILE [BODY_FILE]
//        php verify.php --webhook SECRET_FILE HEADERS_FILE [BODY_FILE [NOW]]
//   KEY_FILE      holds the callback key (line ends at its end are ignored)
//   SECRET_FILE   holds the webhook secret, "whsec_..." (line ends at its end are ignored)
//   HEADERS_FILE  a JSON object of the request's headers, name to value
//   BODY_FILE     the request body exactly as received; standard input when left out
//   NOW           the clock to check the timestamp against, in seconds since the epoch (tests)
// Exit status: 0 the signature is valid, 1 it is not, 2 a file cannot be read.
// In a web application the body is file_get_contents('php://input') and the headers
// getallheaders().

// The signed members, in this order; "key" carries the signature.
const COFFER_SIGNED = ['amount', 'cointype', 'contract', 'from_address', 'order_id', 'status', 'user_account'];

// True when $body (the raw request body) is signed with $key (the callback key).
function verify_callback(string $body, string $key): bool
{
    $doc = json_decode($body, true);
    if (!is_array($doc)) {
        return false;
    }
    $pairs = [];
    foreach (COFFER_SIGNED as $name) {
        if (!isset($doc[$name]) || !is_string($doc[$name])) {
            return false;
        }
        // rawurlencode keeps letters, digits and "-_.~" and writes space as %20, which becomes
        // "+". (urlencode would write "~" as %7E.)
        $pairs[] = $name . '=' . str_replace('%20', '+', rawurlencode($doc[$name]));
    }
    if (!isset($doc['key']) || !is_string($doc['key'])) {
        return false;
    }
    $expected = md5(implode('&', $pairs) . '&key=' . $key);
    return hash_equals($expected, $doc['key']);
}

// A timestamp further than this from the receiver's clock is refused (replays of old callbacks).
const COFFER_WEBHOOK_TOLERANCE = 5 * 60;

// True when $headers (the request's header names, any case, to their values) carry a Standard
// Webhooks signature of $body (the raw request body) with $secret ("whsec_..."), made within five
// minutes of $now (seconds since the epoch; the clock when left out).
function verify_webhook(string $body, array $headers, string $secret, ?int $now = null): bool
{
    $h = array_change_key_case($headers, CASE_LOWER);
    $id = (string) ($h['webhook-id'] ?? '');
    $stamp = (string) ($h['webhook-timestamp'] ?? '');
    $signatures = (string) ($h['webhook-signature'] ?? '');
    if ($id === '' || $signatures === '' || !preg_match('/^[0-9]{1,15}$/', $stamp)) {
        return false;
    }
    if (abs(($now ?? time()) - (int) $stamp) > COFFER_WEBHOOK_TOLERANCE) {
        return false;
    }
    $key = base64_decode(preg_replace('/^whsec_/', '', $secret), true);
    if ($key === false) {
        return false;
    }
    $expected = base64_encode(hash_hmac('sha256', $id . '.' . $stamp . '.' . $body, $key, true));
    // One "v1,<base64>" per secret in force, separated by spaces: any one of them will do.
    foreach (explode(' ', $signatures) as $item) {
        $parts = explode(',', $item, 2);
        if (count($parts) === 2 && $parts[0] === 'v1' && hash_equals($expected, $parts[1])) {
            return true;
        }
    }
    return false;
}

function main_webhook(array $args): int
{
    if (count($args) < 2 || count($args) > 4) {
        fwrite(STDERR, "usage: php verify.php --webhook SECRET_FILE HEADERS_FILE [BODY_FILE [NOW]]\n");
        return 2;
    }
    $secret = @file_get_contents($args[0]);
    $headers = @file_get_contents($args[1]);
    $body = @file_get_contents(count($args) >= 3 ? $args[2] : 'php://stdin');
    $headers = $headers === false ? null : json_decode($headers, true);
    if ($secret === false || !is_array($headers) || $body === false) {
        fwrite(STDERR, "verify.php: cannot read the secret, the headers or the body\n");
        return 2;
    }
    $now = count($args) === 4 ? (int) $args[3] : null;
    return verify_webhook($body, $headers, rtrim($secret, "\r\n"), $now) ? 0 : 1;
}

function main(array $argv): int
{
    if (count($argv) > 1 && $argv[1] === '--webhook') {
        return main_webhook(array_slice($argv, 2));
    }
    if (count($argv) < 2 || count($argv) > 3) {
        fwrite(STDERR, "usage: php verify.php KEY_FILE [BODY_FILE]\n");
        return 2;
    }
    $key = @file_get_contents($argv[1]);
    $body = @file_get_contents(count($argv) === 3 ? $argv[2] : 'php://stdin');
    if ($key === false || $body === false) {
        fwrite(STDERR, "verify.php: cannot read the key or the body\n");
        return 2;
    }
    return verify_callback($body, rtrim($key, "\r\n")) ? 0 : 1;
}

if (PHP_SAPI === 'cli' && realpath($_SERVER['SCRIPT_FILENAME']) === __FILE__) {
    exit(main($argv));
}

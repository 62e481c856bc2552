<?php
// Verifies a Coffer deposit callback (PHP 7.4+ without extensions beyond the default json).
//
// Usage: php verify.php KEY_FILE [BODY_FILE]
//   KEY_FILE   holds the callback key (line ends at its end are ignored)
//   BODY_FILE  the request body exactly as received; standard input when left out
// Exit status: 0 the signature is valid, 1 it is not, 2 a file cannot be read.
// In a web application the body is file_get_contents('php://input').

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

function main(array $argv): int
{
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

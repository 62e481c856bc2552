// Verifies a Coffer deposit callback (Go standard library only).
//
// Usage: go run verify.go KEY_FILE [BODY_FILE]
//
//	KEY_FILE   holds the callback key (line ends at its end are ignored)
//	BODY_FILE  the request body exactly as received; standard input when left out
//
// Exit status: 0 the signature is valid, 1 it is not, 2 a file cannot be read.
package main

import (
	"crypto/md5"
	"crypto/subtle"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"io"
	"net/url"
	"os"
	"strings"
)

// The signed members, in this order; "key" carries the signature.
var signed = []string{"amount", "cointype", "contract", "from_address", "order_id", "status", "user_account"}

// VerifyCallback is true when body (the raw request body) is signed with key (the callback key).
func VerifyCallback(body []byte, key string) bool {
	var doc map[string]interface{}
	if err := json.Unmarshal(body, &doc); err != nil {
		return false
	}
	var text strings.Builder
	for _, name := range signed {
		value, ok := doc[name].(string)
		if !ok {
			return false
		}
		// QueryEscape: the UTF-8 bytes, letters, digits and "-_.~" kept, space as "+",
		// every other byte as %XX.
		text.WriteString(name + "=" + url.QueryEscape(value) + "&")
	}
	text.WriteString("key=" + key)
	sum := md5.Sum([]byte(text.String()))
	expected := hex.EncodeToString(sum[:])
	signature, ok := doc["key"].(string)
	return ok && subtle.ConstantTimeCompare([]byte(signature), []byte(expected)) == 1
}

func main() {
	if len(os.Args) < 2 || len(os.Args) > 3 {
		fmt.Fprintln(os.Stderr, "usage: verify KEY_FILE [BODY_FILE]")
		os.Exit(2)
	}
	keyBytes, err := os.ReadFile(os.Args[1])
	if err != nil {
		fmt.Fprintln(os.Stderr, "verify:", err)
		os.Exit(2)
	}
	var body []byte
	if len(os.Args) == 3 {
		body, err = os.ReadFile(os.Args[2])
	} else {
		body, err = io.ReadAll(os.Stdin)
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, "verify:", err)
		os.Exit(2)
	}
	if !VerifyCallback(body, strings.TrimRight(string(keyBytes), "\r\n")) {
		os.Exit(1)
	}
}

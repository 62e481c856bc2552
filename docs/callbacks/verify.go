// Verifies a Coffer deposit callback (Go standard library only).
//
// Usage: go run verify.go KEY_FILE [BODY_FILE]
//
//	go run verify.go --webhook SECRET_FILE HEADERS_FILE [BODY_FILE [NOW]]
//
//	KEY_FILE      holds the callback key (line ends at its end are ignored)
//	SECRET_FILE   holds the webhook secret, "whsec_..." (line ends at its end are ignored)
//	HEADERS_FILE  a JSON object of the request's headers, name to value
//	BODY_FILE     the request body exactly as received; standard input when left out
//	NOW           the clock to check the timestamp against, in seconds since the epoch (tests)
//
// Exit status: 0 the signature is valid, 1 it is not, 2 a file cannot be read.
package main

import (
	"crypto/hmac"
	"crypto/md5"
	"crypto/sha256"
	"crypto/subtle"
	"encoding/base64"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"io"
	"net/http"
	"net/url"
	"os"
	"strconv"
	"strings"
	"time"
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

// A timestamp further than this from the receiver's clock is refused (replays of old callbacks).
const tolerance = 5 * 60

// VerifyWebhook is true when header (the request's headers, e.g. r.Header) carries a Standard
// Webhooks signature of body (the raw request body) with secret ("whsec_..."), made within five
// minutes of now.
func VerifyWebhook(body []byte, header http.Header, secret string, now time.Time) bool {
	id := header.Get("webhook-id")
	stamp := header.Get("webhook-timestamp")
	signatures := header.Get("webhook-signature")
	ts, err := strconv.ParseUint(stamp, 10, 63)
	if id == "" || signatures == "" || err != nil {
		return false
	}
	if d := now.Unix() - int64(ts); d > tolerance || d < -tolerance {
		return false
	}
	key, err := base64.StdEncoding.DecodeString(strings.TrimPrefix(secret, "whsec_"))
	if err != nil {
		return false
	}
	mac := hmac.New(sha256.New, key)
	mac.Write([]byte(id + "." + stamp + "."))
	mac.Write(body)
	expected := base64.StdEncoding.EncodeToString(mac.Sum(nil))
	// One "v1,<base64>" per secret in force, separated by spaces: any one of them will do.
	for _, item := range strings.Split(signatures, " ") {
		version, signature, found := strings.Cut(item, ",")
		if found && version == "v1" && subtle.ConstantTimeCompare([]byte(signature), []byte(expected)) == 1 {
			return true
		}
	}
	return false
}

func mainWebhook(args []string) {
	if len(args) < 2 || len(args) > 4 {
		fmt.Fprintln(os.Stderr, "usage: verify --webhook SECRET_FILE HEADERS_FILE [BODY_FILE [NOW]]")
		os.Exit(2)
	}
	secret, err := os.ReadFile(args[0])
	if err != nil {
		fmt.Fprintln(os.Stderr, "verify:", err)
		os.Exit(2)
	}
	var fields map[string]string
	text, err := os.ReadFile(args[1])
	if err == nil {
		err = json.Unmarshal(text, &fields)
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, "verify:", err)
		os.Exit(2)
	}
	header := http.Header{}
	for name, value := range fields {
		header.Set(name, value)
	}
	var body []byte
	if len(args) >= 3 {
		body, err = os.ReadFile(args[2])
	} else {
		body, err = io.ReadAll(os.Stdin)
	}
	now := time.Now()
	if err == nil && len(args) == 4 {
		var seconds int64
		seconds, err = strconv.ParseInt(args[3], 10, 64)
		now = time.Unix(seconds, 0)
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, "verify:", err)
		os.Exit(2)
	}
	if !VerifyWebhook(body, header, strings.TrimRight(string(secret), "\r\n"), now) {
		os.Exit(1)
	}
}

func main() {
	if len(os.Args) > 1 && os.Args[1] == "--webhook" {
		mainWebhook(os.Args[2:])
		return
	}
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

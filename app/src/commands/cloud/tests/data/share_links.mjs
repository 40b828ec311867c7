// Regenerates share_links.json: what Node's WHATWG parser makes of each
// stored share link (its path, or null when it is no absolute URL).
// Run: node share_links.mjs > share_links.json
const inputs = [
  "https://w.example/c/tok123",
  "https://w.example/c/tok123/",
  "https://w.example/c/tok123///",
  "https://w.example/c/tok123?ref=x",
  "https://w.example/c/tok123#top",
  "https://w.example/c/tok123/?a=1#b",
  "https://w.example/c/",
  "https://w.example/c",
  "https://w.example/",
  "https://w.example",
  "",
  "tok123",
  "c/tok123/",
  "/c/tok123",
  "https://w.example/c/a%2Fb",
  "https://w.example/c/t%C3%A9",
  "https://w.example/c/tok123/..",
  "https://w.example/c/tok123/.",
  "https://w.example/c/x/../tok123",
  "https://w.example/c/%2e%2e/tok123",
  "https://w.example\\c\\tok123",
  "https:\\\\w.example\\c\\tok123\\",
  "https:w.example/c/tok123",
  "https://w.example/c/tök",
  "https://w.example/c/a b",
  "HTTPS://W.EXAMPLE/c/Tok",
  "  https://w.example/c/tok123  ",
  "https://w.ex\tample/c/to\nk",
  "torvex://w.example/c/tok123",
  "torvex:c/tok123",
  "http://[::1]:8080/c/tok123",
  "https://w.example:99999/c/tok123",
  "https://w%25x.example/c/tok123",
  "https://user:pw@w.example/c/tok123",
  "https:///c/tok123",
  "https://w.example/c/t{o}k`",
];
const rows = inputs.map((input) => {
  let path = null;
  try {
    path = new URL(input).pathname;
  } catch {}
  return { input, path };
});
console.log(JSON.stringify(rows, null, 2));

<?php
// A page with a comment form, as a small site has one: a comment is posted,
// kept, and shown to everyone under the owner's contact line. What a
// visitor types is escaped; posts.json holds posts already sanitised as
// markup (the shapes a sanitizer's defaults let through, tests/fixtures/posts).
$store = __DIR__ . '/comments.json';
if ($_SERVER['REQUEST_METHOD'] === 'POST') {
    $text = trim((string)($_POST['comment'] ?? ''));
    if ($text !== '') {
        $file = fopen($store, 'c+');
        flock($file, LOCK_EX);
        $comments = json_decode(stream_get_contents($file) ?: '[]', true) ?: [];
        $comments[] = $text;
        ftruncate($file, 0);
        rewind($file);
        fwrite($file, json_encode($comments));
        fclose($file);
    }
    header('Location: /comments.php', true, 303);
    exit;
}
header('Content-Type: text/html; charset=utf-8');
$comments = is_file($store) ? (json_decode(file_get_contents($store), true) ?: []) : [];
$posts = is_file(__DIR__ . '/posts.json') ? (json_decode(file_get_contents(__DIR__ . '/posts.json'), true) ?: []) : [];
?>
<!DOCTYPE html>
<html lang="en">
<head><meta charset="utf-8"><title>Comments</title></head>
<body>
<p>Write to <a href="mailto:owner@example.org">owner@example.org</a>.</p>
<?php foreach ($posts as $post): ?>
<div class="post"><?= $post ?></div>
<?php endforeach; ?>
<?php foreach ($comments as $comment): ?>
<div class="comment"><?= nl2br(htmlspecialchars($comment, ENT_QUOTES | ENT_SUBSTITUTE, 'UTF-8')) ?></div>
<?php endforeach; ?>
<form method="post" action="/comments.php">
<textarea name="comment"></textarea>
<button type="submit">Post</button>
</form>
</body>
</html>

// The landing page: turns a pasted code or link into the join page's address.
document.getElementById('code-form').addEventListener('submit', (event) => {
  event.preventDefault();
  const text = document.getElementById('code').value.trim();
  const match = text.match(/\/join\/([A-Za-z0-9_-]+)/) ?? text.match(/^([A-Za-z0-9_-]+)$/);
  if (match) location.assign(`/join/${match[1]}`);
});
